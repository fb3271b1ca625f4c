/*
 * Lets other processes drive the virtual keys through text commands on a Unix socket. Start binds
 * the socket and launches one thread; Serve accepts clients on it one after another,
 * ServeConnection cuts their bytes into lines, and Execute runs each line on the chosen keys and
 * builds the reply. A reply ends with a line that begins with "ok" or "error:", and
 * SendControlCommand, the client side, relies on that to know when to stop reading. Stop wakes the
 * thread through a pipe and joins it before the descriptors are closed.
 */
#include "virtualkey/ControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "virtualkey/VirtualKey.h"

namespace vireo::vk {
namespace {

// Limits the unfinished line that ServeConnection keeps between reads, so that a client which
// never sends a newline cannot make the buffer grow without end.
constexpr size_t kMaxLine = 4096;

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace

// The text ends with a newline, so that the "ok" which Execute appends stands on a line of its
// own.
const char* ControlHelp() {
  return "[@SERIAL] COMMAND   (without @SERIAL: every key of the program)\n"
         "plug | unplug | power-cycle | status\n"
         "touch                          the user touches the key\n"
         "touch-mode auto|manual         (auto also lays a matching finger on every wait for one)\n"
         "finger match [ID] | wrong | none\n"
         "                               a finger on the sensor: one the key knows (template ID,\n"
         "                               default the first), one it does not, or none (the wait\n"
         "                               times out now); read by the current or the next wait\n"
         "fault ...                      see 'fault help'\n"
         "state save [FILE]              write the state (to the state file without FILE)\n"
         "trace | trace clear            reports in and out, one per line\n"
         "quit\n";
}

// The keys are held as plain pointers and used from the server thread, so they must stay alive
// until Stop has returned. onQuit is called on that same thread and therefore must not call Stop,
// which would make the thread join itself.
ControlServer::ControlServer(std::string directory, std::vector<VirtualKey*> keys, std::function<void()> onQuit)
    : directory_(std::move(directory)), keys_(std::move(keys)), onQuit_(std::move(onQuit)) {
  socketPath_ = directory_ + "/" + kControlSocketName;
}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(std::string& error) {
  sockaddr_un address{};
  if (!MakeAddress(socketPath_, address)) {
    error = "control socket path too long";
    return false;
  }
  // A live program in this directory keeps its socket; a stale file is replaced.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A successful connect proves that a process is listening, whereas a socket file left by a dead
  // one refuses the connection. Returning here, ahead of the unlink and the bind, leaves the live
  // program's socket file alone.
  if (probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::close(probe);
    error = "another virtual key program serves " + directory_;
    return false;
  }
  if (probe >= 0) ::close(probe);
  struct stat info{};
  // bind fails on a path that already exists, so the stale socket has to go first. lstat looks at
  // the entry itself, so a symbolic link to a socket does not count as one.
  if (::lstat(socketPath_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(socketPath_.c_str());

  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 8) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    // The message is built before Stop runs, because the calls in Stop can overwrite errno.
    error = socketPath_ + ": " + std::strerror(errno);
    Stop();
    return false;
  }
  // Only the owner may drive the key.
  ::chmod(socketPath_.c_str(), 0600);
  // The thread starts last, once the listening socket and the pipe that it polls both exist.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Can be called repeatedly, since descriptors are set to -1 once closed and a joined thread is no
// longer joinable. The destructor depends on this when Stop was already called.
void ControlServer::Stop() {
  if (stopPipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopPipe_[1], &byte, 1);
  }
  // The join comes before the closes, so that Serve never polls a descriptor that was closed or
  // reused. It waits for a client still being served, because ServeConnection does not watch the
  // pipe.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
    listenFd_ = -1;
  }
  for (int& fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void ControlServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The pipe is checked before the listening socket, so a waiting client cannot delay the stop.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeConnection(fd);
    ::close(fd);
  }
}

void ControlServer::ServeConnection(int fd) {
  // One client at a time; a client that sends nothing for 10 s is dropped.
  std::string pending;
  char buffer[512];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds start again with each read. A timeout and a poll error both end the
    // connection.
    if (::poll(&p, 1, 10000) <= 0) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    pending.append(buffer, static_cast<size_t>(n));
    size_t newline = 0;
    // One read may hold several commands or only part of one. Complete lines are run and answered
    // in order, and the remainder waits for the next read; a last line without a newline is never
    // run.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      const std::string reply = Execute(line) + "\n";
      // MSG_NOSIGNAL turns a write to a client that has hung up into an error return; without it,
      // SIGPIPE would by default end the whole program.
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
    if (pending.size() > kMaxLine) return;
  }
}

std::string ControlServer::Execute(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  // Splitting at whitespace also drops a carriage return before the newline. An argument cannot
  // contain spaces, so a file name for "state save" must be a single word.
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return "error: empty command";

  std::vector<VirtualKey*> targets = keys_;
  if (words[0][0] == '@') {
    const std::string serial = words[0].substr(1);
    targets.clear();
    for (VirtualKey* key : keys_) {
      if (key->Serial() == serial) targets.push_back(key);
    }
    if (targets.empty()) return "error: no key with serial " + serial;
    words.erase(words.begin());
    if (words.empty()) return "error: empty command";
  }
  // The reference is taken only after the "@SERIAL" word was erased, since erasing shifts the
  // elements and would change what it refers to.
  const std::string& command = words[0];
  std::string out;
  if (command == "help") return std::string(ControlHelp()) + "ok";
  if (command == "quit") {
    if (onQuit_) onQuit_();
    return "ok";
  }
  // An error returns at once: keys earlier in the list keep what was done to them, later ones are
  // not reached, and the text collected so far is dropped.
  for (VirtualKey* key : targets) {
    std::string error;
    if (command == "plug") {
      if (!key->Plug(&error)) return "error: " + error;
    } else if (command == "unplug") {
      key->Unplug();
    } else if (command == "power-cycle") {
      if (!key->PowerCycle(&error)) return "error: " + error;
    } else if (command == "touch") {
      // A touch that nothing waits for is only noted in the output; the reply still ends in "ok"
      // and the remaining keys get their touch.
      if (!key->Touch()) out += key->Serial() + ": nothing waits for a touch\n";
    } else if (command == "finger" && (words.size() == 2 || (words.size() == 3 && words[1] == "match"))) {
      Finger finger = Finger::Matching;
      // -1 names no particular template and is passed on when the command gives no ID.
      int templateId = -1;
      if (words[1] == "wrong") {
        finger = Finger::Wrong;
      } else if (words[1] == "none") {
        finger = Finger::None;
      } else if (words[1] != "match") {
        return "error: finger match [ID] | wrong | none";
      }
      if (words.size() == 3) {
        const std::string& id = words[2];
        // At most three characters, all of them digits, are let through before stoi runs, so it
        // can neither throw nor overflow. "007" gives 7, while "255" is refused.
        if (id.empty() || id.size() > 3 || id.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(id) > 254) {
          return "error: a template identifier is a number from 0 to 254";
        }
        templateId = std::stoi(id);
      }
      if (!key->PlaceFinger(finger, templateId)) out += key->Serial() + ": the finger stays on the sensor\n";
    } else if (command == "touch-mode" && words.size() == 2 && (words[1] == "auto" || words[1] == "manual")) {
      key->SetTouchMode(words[1] == "auto" ? TouchMode::Auto : TouchMode::Manual);
    } else if (command == "fault") {
      if (words.size() == 2 && words[1] == "help") return std::string(FaultCommandHelp()) + "ok";
      std::vector<std::string> rest(words.begin() + 1, words.end());
      bool ok = true;
      // ok and error are captured by reference and read right after the call, so this needs
      // EditFaults to run the callback before it returns.
      key->EditFaults([&](FaultPlan& plan) { ok = ApplyFaultCommand(plan, rest, error); });
      if (!ok) return "error: " + error;
    } else if (command == "state" && words.size() >= 2 && words[1] == "save" && words.size() <= 3) {
      if (!key->SaveState(words.size() == 3 ? words[2] : std::string(), &error)) return "error: " + error;
    } else if (command == "status") {
      out += key->Serial() + " " + key->Preset().name + (key->IsPlugged() ? " plugged" : " unplugged") +
             (key->IsWaitingForTouch() ? " waiting-for-touch" : "") +
             (key->IsWaitingForFinger() ? " waiting-for-finger" : "") + "\n";
      // The two leading spaces also keep an interface line from looking like the closing "ok" or
      // "error:" line to SendControlCommand.
      for (const auto& iface : key->Interfaces()) out += "  " + iface.devicePath + "\n";
    } else if (command == "trace") {
      if (words.size() == 2 && words[1] == "clear") {
        key->ClearTrace();
      } else {
        for (const TraceEntry& entry : key->Trace()) {
          out += entry.interfaceTag + (entry.direction == TraceDirection::HostToKey ? " > " : " < ") +
                 std::string(1, entry.type) + " " + HexOf(entry.body) + "\n";
        }
      }
    } else {
      return "error: unknown command (try 'help')";
    }
  }
  return out + "ok";
}

// Sends one command and blocks until the closing line arrives or the connection ends. True means
// that a reply came, not that the command succeeded: an "error:" reply returns true as well, so
// callers must look at the text.
bool SendControlCommand(const std::string& directory, const std::string& command, std::string& reply) {
  sockaddr_un address{};
  if (!MakeAddress(directory + "/" + kControlSocketName, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  const std::string line = command + "\n";
  bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  reply.clear();
  char buffer[4096];
  // The reply is complete with its final "ok"/"error:" line.
  while (ok) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    // The search starts before the final newline, so it finds the start of the last line. In
    // "A\nok\n", five characters long, it starts at index 3 and finds the newline at 1, which
    // leaves "ok\n". A one-line reply has no earlier newline and is taken whole.
    const size_t lastStart = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
    const std::string last = reply.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
    if (!reply.empty() && reply.back() == '\n' && (last.rfind("ok", 0) == 0 || last.rfind("error:", 0) == 0)) break;
  }
  ::close(fd);
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return ok && !reply.empty();
}

}  // namespace vireo::vk
