#include "cli/Confirm.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "support/Result.h"

namespace vireo::cli {
namespace {

// The longest answer looked at; a longer line is no "yes".
constexpr size_t kAnswerLimit = 16;

// One line of standard input, read a byte at a time so that nothing after
// it is taken; at most kAnswerLimit + 1 bytes kept. False when the input
// ended (Ctrl-D) before a line end.
bool ReadAnswer(std::string& answer) {
  answer.clear();
  for (;;) {
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (answer.size() <= kAnswerLimit) answer.push_back(c);
  }
}

bool IsYes(const std::string& answer) {
  if (answer.size() > kAnswerLimit) return false;
  std::string word;
  for (char c : answer) {
    if (c == ' ' || c == '\t' || c == '\r') continue;
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return word == "y" || word == "yes";
}

}  // namespace

bool TakeForce(std::vector<std::string>& args) { return TakeFlag(args, kForceFlag); }

int ConfirmLoss(Context& ctx, bool force, const std::string& loss) {
  if (force) return kExitOk;
  if (isatty(STDIN_FILENO) != 1 || isatty(STDERR_FILENO) != 1) {
    return ReportUsage(
        ctx, "this erases " + loss + "; without a terminal to ask on, add --force to proceed");
  }
  ctx.err << "This erases " << loss << ".\nProceed? [y/N] ";
  ctx.err.flush();
  std::string answer;
  const bool line = ReadAnswer(answer);
  if (line && IsYes(answer)) return kExitOk;
  if (!line) ctx.err << '\n';  // the prompt's line is still open
  ctx.err << "Nothing was sent to the key.\n";
  return ReportFailure(ctx, result::kCancelled);
}

}  // namespace vireo::cli
