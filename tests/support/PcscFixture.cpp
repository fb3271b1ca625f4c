/*
 * Runs a PC/SC daemon of the test's own with a virtual reader, and offers a small client and a
 * test fixture on top. Starting it writes a reader configuration and forks; the child enters a
 * private mount namespace where /run/pcscd is the test's directory, so the daemon's socket appears
 * there. Clients find that socket through an environment variable, and the daemon counts as ready
 * once a client lists the reader. The fixture skips the test where the machine cannot do this, and
 * joins virtual keys to the reader through a TCP port.
 */
#include "support/PcscFixture.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <type_traits>

namespace vireo::test {
namespace {

// PcscClient copies these handles into its members without a cast; the build stops on a PC/SC
// library whose handle types are not long.
static_assert(std::is_same_v<SCARDCONTEXT, long> && std::is_same_v<SCARDHANDLE, long>);

constexpr const char* kPcscdCandidates[] = {"/usr/sbin/pcscd", "/usr/bin/pcscd", "/sbin/pcscd"};
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
// The port search asks for this many ports in a row, while only the first is written into the
// configuration.
constexpr int kVpcdSlots = 2;
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(10);

bool Exists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

// A port vpcd can bind as it does (any address, SO_REUSEADDR).
bool PortFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // The answer holds for this moment only: the socket is closed again, and another process may
  // take the port before the daemon binds it. StartOnce looks for that case in the log.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The kernel's pick for the first port, then the next ones checked by hand.
uint16_t FreePortRun(int count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    uint16_t first = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      first = ntohs(address.sin_port);
    }
    ::close(fd);
    // Keeps first + i within 16 bits: with a count of 2 the highest accepted first port is 65533.
    // A failed bind leaves 0 and costs one attempt.
    if (first == 0 || first > 65535 - count) continue;
    bool all = true;
    // The socket that found the first port is closed by now, so that port is checked again along
    // with its followers.
    for (int i = 0; i < count && all; ++i) all = PortFree(static_cast<uint16_t>(first + i));
    if (all) return first;
  }
  return 0;
}

// --- in the child, between fork and exec: async-signal-safe calls only ---

void WriteText(int fd, const char* text) { [[maybe_unused]] ssize_t n = ::write(fd, text, std::strlen(text)); }

// Formats the number by hand, since stdio may not be used between fork and exec. Digits are filled
// in from the end: errno 13 puts '3' at index 14 and '1' at 13, and printing starts at 13.
[[noreturn]] void ChildFails(const char* step, int code) {
  char number[16];
  // Saved first, because the writes below may change errno.
  int value = errno;
  int at = sizeof number - 1;
  number[at] = '\0';
  // The body runs at least once, so 0 still prints a digit.
  do {
    number[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && at > 0);
  WriteText(2, "vireo-pcsc-fixture: ");
  WriteText(2, step);
  WriteText(2, " failed, errno ");
  WriteText(2, number + at);
  WriteText(2, "\n");
  ::_exit(code);
}

// Opens without O_CREAT, as it is meant for files the kernel provides under /proc. The text goes
// out in a single write, and a short write counts as failure.
bool WriteFile(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  ::close(fd);
  return ok;
}

// Exit codes of the child that mean "this machine cannot do it".
constexpr int kNoNamespace = 120;
constexpr int kNoMount = 121;
constexpr int kNoExec = 122;

[[noreturn]] void RunDaemonInPrivateRun(const char* pcscd, const char* config, const char* directory,
                                        const char* log, const char* uidMap, const char* gidMap) {
  // Opened before the first step that can fail, so that the messages of ChildFails land in the log
  // StartOnce quotes from.
  const int out = ::open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
  // From here on mounts belong to this process alone, and the machine's own /run/pcscd stays as it
  // is.
  if (::unshare(CLONE_NEWNS) != 0) {
    // Not root: a user namespace of our own, in which we are root.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ChildFails("unshare", kNoNamespace);
    // The kernel refuses a gid_map written without privilege until setgroups is denied, so this
    // comes first.
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", uidMap) || !WriteFile("/proc/self/gid_map", gidMap)) {
      ChildFails("uid_map", kNoNamespace);
    }
  }
  // Where "/" is mounted shared, the mounts below would otherwise spread back into the namespace
  // the test came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ChildFails("mount private", kNoMount);
  struct stat info{};
  // An existing directory serves as it is, since it is only a mount point. The tmpfs is needed
  // only when the directory is missing and cannot be made.
  if (::stat("/run/pcscd", &info) != 0 && ::mkdir("/run/pcscd", 0755) != 0) {
    // No right to make it on the real /run: a /run of our own.
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ChildFails("mount /run", kNoMount);
    if (::mkdir("/run/pcscd", 0755) != 0) ChildFails("mkdir /run/pcscd", kNoMount);
  }
  // What the daemon creates in /run/pcscd now lands in the test's directory, where the parent,
  // outside this namespace, sees the socket as socketPath_.
  if (::mount(directory, "/run/pcscd", nullptr, MS_BIND, nullptr) != 0) ChildFails("bind /run/pcscd", kNoMount);
  // In the foreground the daemon keeps the forked process, so pid_ stays the right target for
  // signals and waitpid.
  const char* argv[] = {"pcscd", "--foreground", "--config", config, nullptr};
  ::execv(pcscd, const_cast<char* const*>(argv));
  ChildFails("exec pcscd", kNoExec);
}

// The loop steps back over one newline more than `lines`, because the text normally ends in one.
// With 2 lines, "a\nb\nc\n" is searched back to the newline after "a" and yields "b\nc\n". A
// shorter text comes back whole.
std::string Tail(const std::string& text, size_t lines) {
  if (text.empty()) return text;  // a daemon that printed nothing
  size_t at = text.size();
  for (size_t i = 0; i <= lines && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace

std::string KeyReaderFriendlyName(uint16_t u2ProductId) {
  char text[64];
  // The product id is padded to four hex digits: 0x1A gives (001A).
  std::snprintf(text, sizeof text, "Saltmarsh FIDO2 Security Key(%04X)", u2ProductId);
  return text;
}

// ---------------------------------------------------------------------------

std::string PcscDaemon::ProcessDirectory() { return "/tmp/vireo-pcsc-" + std::to_string(::getpid()); }

void PcscDaemon::PointClientsAtTestDaemons() {
  ::setenv("PCSCLITE_CSOCK_NAME", (ProcessDirectory() + "/pcscd.comm").c_str(), 1);
}

PcscDaemon::PcscDaemon(std::string friendlyName) : friendlyName_(std::move(friendlyName)) {
  // Every object of one process gets the same paths, so only one daemon per process can run at a
  // time: starting a second would clear the directory of the first.
  directory_ = ProcessDirectory();
  socketPath_ = directory_ + "/pcscd.comm";
  configPath_ = directory_ + "/reader.conf";
  // Beside the directory, not in it: pcscd empties /run/pcscd when it ends.
  logPath_ = directory_ + ".log";
}

PcscDaemon::~PcscDaemon() { Stop(); }

// Must match the name pcscd builds from the friendly name, since Start and WaitForCard look for
// exactly this text. Slot 1 ends in " 00 01".
std::string PcscDaemon::ReaderName(int slot) const {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, " 00 %02d", slot);
  return friendlyName_ + suffix;
}

std::string PcscDaemon::Log() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

PcscDaemon::StartResult PcscDaemon::Start(std::string& why) {
  // A daemon still running from an earlier Start is ended first, as its directory is about to be
  // reused.
  Stop();
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool tryOtherPorts = false;
    const StartResult result = StartOnce(why, tryOtherPorts);
    // Only a lost port is worth another attempt; other failures would come back the same. After
    // the third attempt `why` holds the last reason.
    if (result == StartResult::Started || !tryOtherPorts) return result;
  }
  return StartResult::Failed;
}

PcscDaemon::StartResult PcscDaemon::StartOnce(std::string& why, bool& tryOtherPorts) {
  tryOtherPorts = false;
  const char* pcscd = nullptr;
  for (const char* candidate : kPcscdCandidates) {
    if (Exists(candidate)) {
      pcscd = candidate;
      break;
    }
  }
  if (pcscd == nullptr) {
    why = "pcscd is not installed (Debian package pcscd)";
    return StartResult::CannotRun;
  }
  if (!Exists(kVpcdDriver)) {
    why = std::string(kVpcdDriver) + " is missing (Debian package vsmartcard-vpcd)";
    return StartResult::CannotRun;
  }
  port_ = FreePortRun(kVpcdSlots);
  if (port_ == 0) {
    why = "no two free TCP ports in a row for vpcd";
    return StartResult::Failed;
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
  // Returns false for a directory that already exists too, so leftovers that could not be removed
  // end the start here. An old socket would otherwise look like a sign of the new daemon.
  if (!std::filesystem::create_directories(directory_, ignored)) {
    why = "cannot make " + directory_;
    return StartResult::Failed;
  }
  {
    // The scope closes the file before the fork, so the daemon finds it complete.
    std::ofstream config(configPath_);
    config << "FRIENDLYNAME \"" << friendlyName_ << "\"\n"
           << "DEVICENAME /dev/null:" << port_ << "\n"
           << "LIBPATH " << kVpcdDriver << "\n";
    if (!config) {
      why = "cannot write " + configPath_;
      return StartResult::Failed;
    }
  }
  // The client library reads it once per process: the same directory every time.
  PointClientsAtTestDaemons();

  // The format is inside id, outside id, count: "0 1000 1" makes user 1000 root within the
  // namespace. The ids are read here because they no longer read the same after unshare.
  const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1";
  const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1";
  const pid_t child = ::fork();
  if (child < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    return StartResult::Failed;
  }
  if (child == 0) {
    // Does not return. It gets plain pointers into strings built before the fork, so the child
    // needs no allocation.
    RunDaemonInPrivateRun(pcscd, configPath_.c_str(), directory_.c_str(), logPath_.c_str(), uidMap.c_str(),
                          gidMap.c_str());
  }
  pid_ = child;

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, and Stop must not signal a number the system may give to
      // another process.
      pid_ = -1;
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      why = "pcscd ended at start (" + std::to_string(code) + "): " + Tail(Log(), 5);
      // The child's own three codes mean the machine lacks a right or a program, which the fixture
      // turns into a skip; other endings count as failures.
      return code == kNoNamespace || code == kNoMount || code == kNoExec ? StartResult::CannotRun
                                                                          : StartResult::Failed;
    }
    // The socket file alone is not enough, as the daemon may not have loaded the reader yet. Each
    // pass therefore asks with a new client, which is released before the next one.
    if (Exists(socketPath_)) {
      PcscClient client;
      if (client.HasContext()) {
        const std::vector<std::string> readers = client.Readers();
        for (const std::string& reader : readers) {
          if (reader == ReaderName(0)) return StartResult::Started;
        }
      }
    }
    std::this_thread::sleep_for(kPollStep);
  }
  // Read before Stop, which deletes the log file.
  const std::string log = Log();
  why = "pcscd did not list " + ReaderName(0) + " within 10 s: " + Tail(log, 5);
  // vpcd could not listen on its port: someone took it meanwhile.
  tryOtherPorts = log.find("Could not initialize") != std::string::npos;
  Stop();
  return StartResult::Failed;
}

// Can be called repeatedly and without a running daemon; then only the files are removed. SIGTERM
// lets the daemon end in order, and SIGKILL follows after five seconds so that the final waitpid
// cannot hang on a daemon that ignores it.
void PcscDaemon::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(kPollStep);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
  std::filesystem::remove(logPath_, ignored);
}

bool PcscDaemon::WaitForCard(bool present, std::chrono::milliseconds timeout, int slot) const {
  // Through the client API, as a host sees it.
  const std::string reader = ReaderName(slot);
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  // Makes the first call report the current state at once, so a card that is already there is seen
  // without waiting for a change.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  bool reached = false;
  while (!reached) {
    // Only the time left is passed on, so repeated state changes cannot stretch the wait past the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const LONG rv = SCardGetStatusChange(context, static_cast<DWORD>(left.count()), &state, 1);
    if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT)) break;
    const bool isPresent = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    const bool isEmpty = (state.dwEventState & SCARD_STATE_EMPTY) != 0;
    // Empty is tested by its own flag, not as "not present": a reader that is unknown or
    // unavailable is neither.
    reached = present ? isPresent : isEmpty;
    // The state just seen becomes the one to compare with, so the next call sleeps until something
    // differs. An outdated state here would make it return at once, over and over.
    state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    // Checked after the flags, so a state reported together with the timeout still counts.
    if (rv == static_cast<LONG>(SCARD_E_TIMEOUT)) break;
  }
  SCardReleaseContext(context);
  return reached;
}

// ---------------------------------------------------------------------------

PcscClient::PcscClient() {
  SCARDCONTEXT context = 0;
  lastError_ = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  hasContext_ = lastError_ == SCARD_S_SUCCESS;
  context_ = context;
}

// The card is let go before the context it was opened in, and left as it is, without a reset.
PcscClient::~PcscClient() {
  if (connected_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
  if (hasContext_) SCardReleaseContext(context_);
}

std::vector<std::string> PcscClient::Readers() const {
  std::vector<std::string> out;
  if (!hasContext_) return out;
  DWORD length = 0;
  // The first call only asks for the size. An error, such as the one for having no readers, gives
  // an empty list.
  if (SCardListReaders(context_, nullptr, nullptr, &length) != SCARD_S_SUCCESS || length == 0) return out;
  std::string buffer(length, '\0');
  if (SCardListReaders(context_, nullptr, buffer.data(), &length) != SCARD_S_SUCCESS) return out;
  // The names lie one after another, each ended by a zero, with an empty one last: "A\0B\0\0"
  // yields A and B.
  for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
    const size_t end = buffer.find('\0', at);
    out.push_back(buffer.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool PcscClient::Connect(const std::string& reader, bool anyProtocol) {
  if (!hasContext_) return false;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  // T=1 alone is asked for unless the caller accepts either protocol; a card that offers only T=0
  // then fails to connect.
  const DWORD wanted = anyProtocol ? SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T1;
  lastError_ = SCardConnect(context_, reader.c_str(), SCARD_SHARE_SHARED, wanted, &card, &protocol);
  connected_ = lastError_ == SCARD_S_SUCCESS && (protocol & wanted) != 0;
  card_ = card;
  protocol_ = protocol;
  return connected_;
}

bool PcscClient::ResetCard() {
  if (!connected_) return false;
  DWORD protocol = 0;
  lastError_ = SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                              &protocol);
  // A reset negotiates the protocol anew, and Transmit picks its header by this value, so it must
  // follow the outcome.
  if (lastError_ == SCARD_S_SUCCESS) protocol_ = protocol;
  return lastError_ == SCARD_S_SUCCESS;
}

// Holds the card for this client until EndTransaction; the call waits while another client has a
// transaction open.
bool PcscClient::BeginTransaction() {
  if (!connected_) return false;
  lastError_ = SCardBeginTransaction(card_);
  return lastError_ == SCARD_S_SUCCESS;
}

bool PcscClient::EndTransaction() {
  if (!connected_) return false;
  lastError_ = SCardEndTransaction(card_, SCARD_LEAVE_CARD);
  return lastError_ == SCARD_S_SUCCESS;
}

// The length goes in as the buffer's size and comes back as the bytes used. An empty result means
// no connection or a failed query, and being const the method leaves lastError_ alone.
std::vector<uint8_t> PcscClient::Atr() const {
  if (!connected_) return {};
  BYTE atr[MAX_ATR_SIZE];
  DWORD atrLength = sizeof atr;
  DWORD state = 0;
  DWORD protocol = 0;
  char name[256];
  DWORD nameLength = sizeof name;
  if (SCardStatus(card_, name, &nameLength, &state, &protocol, atr, &atrLength) != SCARD_S_SUCCESS) return {};
  return std::vector<uint8_t>(atr, atr + atrLength);
}

// Only a failed transport gives nullopt. An error status from the card, such as 6A82, is an
// ordinary response, so callers must check its last two bytes themselves.
std::optional<std::vector<uint8_t>> PcscClient::Transmit(const std::vector<uint8_t>& apdu) {
  if (!connected_) return std::nullopt;
  std::vector<uint8_t> response(MAX_BUFFER_SIZE_EXTENDED);
  DWORD length = static_cast<DWORD>(response.size());
  const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  lastError_ = SCardTransmit(card_, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                             response.data(), &length);
  if (lastError_ != SCARD_S_SUCCESS) return std::nullopt;
  // Cuts the buffer, sized for the longest extended response, down to what the card sent.
  response.resize(length);
  return response;
}

// ---------------------------------------------------------------------------

void PcscFixture::SetUp() {
  VirtualKeyFixture::SetUp();
  daemon_ = std::make_unique<PcscDaemon>(KeyReaderFriendlyName(ReaderProductId()));
  std::string why;
  // No case needs a break, since GTEST_SKIP and FAIL both return from the function.
  switch (daemon_->Start(why)) {
    case PcscDaemon::StartResult::Started:
      return;
    case PcscDaemon::StartResult::CannotRun:
      GTEST_SKIP() << "no private PC/SC daemon here: " << why;
    case PcscDaemon::StartResult::Failed:
      FAIL() << why;
  }
}

void PcscFixture::TearDown() {
  VirtualKeyFixture::TearDown();  // the cards leave first
  // The destructor runs Stop, which ends the daemon and deletes its directory and log.
  daemon_.reset();
}

vk::VirtualKey& PcscFixture::StartCard(const std::string& preset,
                                       const std::function<void(vk::KeyOptions&)>& adjust) {
  const uint16_t port = daemon_->VpcdPort(0);
  // The port is set after the caller's adjustments, so they cannot move the key away from slot 0,
  // which is awaited below.
  vk::VirtualKey& key = StartKey(preset, [&](vk::KeyOptions& options) {
    if (adjust) adjust(options);
    options.vpcdPort = port;
  });
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return a reference. After a failure the test goes on with the key.
  EXPECT_TRUE(daemon_->WaitForCard(true, std::chrono::seconds(10))) << "the reader never saw the card: "
                                                                    << daemon_->Log();
  return key;
}

}  // namespace vireo::test
