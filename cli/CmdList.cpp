// vireo list: the tool's device listing.
#include <cstdio>
#include <iomanip>

#include "cli/Cli.h"
#include "cli/Json.h"
#include "transport/DevicePath.h"
#include "transport/Profile.h"
#include "support/Result.h"

namespace vireo::cli {
namespace {

// Four digits with leading zeros, so 0x5C becomes "005c"; a uint16_t cannot need more.
std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

int RunList(Context& ctx) {
  if (!ctx.args.empty()) return ReportUsage(ctx, "list takes no arguments");
  std::vector<std::string> paths;
  if (const uint32_t rc = tool::ListDevicePaths(paths); rc != result::kOk) return ReportFailure(ctx, rc);

  struct Row {
    std::string path;
    int kind;
    uint32_t typeCode;
    DeviceIdentity id;
  };
  // The rows are completed before anything is printed, so both output forms show the same data.
  std::vector<Row> rows;
  for (const std::string& path : paths) {
    // kind starts as a placeholder because it is derived from the type code, which has to be in
    // the row first. id starts from its defaults, so it holds no indeterminate values if the
    // identification fills nothing in.
    Row row{path, 0, ClassifyToolTypeCode(path), {}};
    row.kind = static_cast<int>(KindFromTypeCode(row.typeCode));
    IdentifyDevicePath(Program::Tool, path.c_str(), &row.id);
    rows.push_back(row);
  }

  // Comes before the empty check, so with no keys attached a JSON reader still gets an object with
  // an empty devices array and not the "no keys" line.
  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject().BeginArray("devices");
    for (const Row& row : rows) {
      json.BeginObject()
          .String("path", row.path)
          .Number("kind", row.kind)
          .Number("typeCode", row.typeCode)
          .String("vendorId", Hex4(row.id.vendorId))
          .String("productId", Hex4(row.id.productId))
          .EndObject();
    }
    json.EndArray().EndObject();
    ctx.out << json.Text() << '\n';
    return kExitOk;
  }
  if (rows.empty()) {
    ctx.out << "no keys\n";
    return kExitOk;
  }
  // The gaps in this heading match the setw widths 6, 7, 6 and 6 below; change them together. The
  // path goes last because its length varies.
  ctx.out << "KIND  TYPE   VID   PID   PATH\n";
  for (const Row& row : rows) {
    char type[8];
    std::snprintf(type, sizeof type, "0x%03X", row.typeCode);
    ctx.out << std::left << std::setw(6) << row.kind << std::setw(7) << type << std::setw(6)
            << Hex4(row.id.vendorId) << std::setw(6) << Hex4(row.id.productId) << row.path << '\n';
  }
  return kExitOk;
}

const CommandRegistrar kList{
    "list", "", RunList,
    {.summary = "list the keys attached (HID keys, virtual keys, keys behind smart-card readers)",
     .items = {},
     .json = R"({"devices":[{"path","kind","typeCode","vendorId","productId"}]})"}};

}  // namespace
}  // namespace vireo::cli
