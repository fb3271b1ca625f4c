// Every QR code in an image, decoded with ZXing-cpp.
#pragma once
#include <QImage>

#include <string>
#include <vector>

namespace vireo::qr {

// The decoded texts (UTF-8) of the QR codes found in `image`, in ZXing's
// order; empty when there is none.
std::vector<std::string> DecodeQrCodes(const QImage& image);

// The helper's output line for one code: the type tag, a colon and the text,
// with line breaks inside the text turned into spaces so that one code is
// one line.
std::string OutputLine(const std::string& text);

}  // namespace vireo::qr
