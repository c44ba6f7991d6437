// A small smart-HTTP git server for tests: serves the bare repositories under a root directory
// through `git http-backend` (CGI), on 127.0.0.1 with a port the system picks. A request for a
// repository that does not exist is answered the way large hosts answer it: status 404 with
// the plain-text body "Repository not found.", which git shows as "remote: Repository not found.".
//
//   git_http_server ROOT PORT_FILE [LIFETIME_SECONDS]
//
// The chosen port is written to PORT_FILE (through a temporary sibling and a rename, so a
// reader never sees half of it). The server ends when it is killed, when its parent process
// goes away, or after LIFETIME_SECONDS (default 300), so a crashed test never leaves it behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

struct Request {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

// Reads from the connection into `buf` until it holds at least `want` bytes.
bool fill(int fd, std::string& buf, std::size_t want) {
  char chunk[65536];
  while (buf.size() < want) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `marker` occurs in `buf`; gives its position.
bool fill_until(int fd, std::string& buf, std::string_view marker, std::size_t from, std::size_t& at) {
  for (;;) {
    if (auto p = buf.find(marker, from); p != std::string::npos) {
      at = p;
      return true;
    }
    if (buf.size() > (64u << 20)) return false;
    if (!fill(fd, buf, buf.size() + 1)) return false;
  }
}

bool read_request(int fd, Request& req) {
  std::string buf;
  std::size_t end = 0;
  if (!fill_until(fd, buf, "\r\n\r\n", 0, end)) return false;
  const std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);

  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = first.substr(0, sp1);
  const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }

  if (lower(req.header("expect")) == "100-continue") {
    if (!write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  if (lower(req.header("transfer-encoding")).find("chunked") != std::string::npos) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t eol = 0;
      if (!fill_until(fd, buf, "\r\n", pos, eol)) return false;
      const std::size_t size = std::strtoul(buf.substr(pos, eol - pos).c_str(), nullptr, 16);
      pos = eol + 2;
      if (size == 0) break;
      if (!fill(fd, buf, pos + size + 2)) return false;
      req.body.append(buf, pos, size);
      pos += size + 2;
    }
  } else if (const std::string length = req.header("content-length"); !length.empty()) {
    const std::size_t size = std::strtoul(length.c_str(), nullptr, 10);
    if (!fill(fd, buf, size)) return false;
    req.body = buf.substr(0, size);
  }
  return true;
}

// The repository part of a path: everything up to and including the first component that ends
// in ".git" ("/r.git/info/refs" gives "/r.git"); empty when there is none.
std::string repository_of(const std::string& path) {
  std::size_t pos = 0;
  while ((pos = path.find(".git", pos)) != std::string::npos) {
    const std::size_t after = pos + 4;
    if (after == path.size() || path[after] == '/') return path.substr(0, after);
    pos = after;
  }
  return {};
}

void answer(int fd, const std::string& status, const std::string& type, const std::string& body,
            const std::vector<std::string>& extra = {}) {
  std::string out = "HTTP/1.1 " + status + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  for (const auto& h : extra) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  (void)write_all(fd, out);
}

// Runs git http-backend for one request and relays its answer.
void run_backend(int fd, const Request& req, const std::string& root) {
  FILE* input = std::tmpfile();
  int out_pipe[2];
  if (!input || ::pipe(out_pipe) != 0) {
    answer(fd, "500 Internal Server Error", "text/plain", "cannot set up the backend\n");
    return;
  }
  (void)write_all(fileno(input), req.body);
  ::lseek(fileno(input), 0, SEEK_SET);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fileno(input), 0);
    ::dup2(out_pipe[1], 1);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::setenv("GIT_PROJECT_ROOT", root.c_str(), 1);
    ::setenv("GIT_HTTP_EXPORT_ALL", "1", 1);
    ::setenv("REMOTE_USER", "dwx-test", 1);  // lets receive-pack (push) through
    ::setenv("REMOTE_ADDR", "127.0.0.1", 1);
    ::setenv("GATEWAY_INTERFACE", "CGI/1.1", 1);
    ::setenv("REQUEST_METHOD", req.method.c_str(), 1);
    ::setenv("PATH_INFO", req.path.c_str(), 1);
    ::setenv("QUERY_STRING", req.query.c_str(), 1);
    ::setenv("CONTENT_TYPE", req.header("content-type").c_str(), 1);
    ::setenv("CONTENT_LENGTH", std::to_string(req.body.size()).c_str(), 1);
    if (auto enc = req.header("content-encoding"); !enc.empty()) ::setenv("HTTP_CONTENT_ENCODING", enc.c_str(), 1);
    if (auto proto = req.header("git-protocol"); !proto.empty()) ::setenv("HTTP_GIT_PROTOCOL", proto.c_str(), 1);
    execlp("git", "git", "http-backend", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out_pipe[1]);
  std::fclose(input);
  std::string cgi;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    cgi.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (pid < 0) {
    answer(fd, "500 Internal Server Error", "text/plain", "cannot start the backend\n");
    return;
  }

  // CGI answer: header lines, a blank line, the body.
  std::size_t sep = cgi.find("\r\n\r\n");
  std::size_t body_at = sep == std::string::npos ? std::string::npos : sep + 4;
  if (const std::size_t lf = cgi.find("\n\n"); lf != std::string::npos && (sep == std::string::npos || lf < sep)) {
    sep = lf;
    body_at = lf + 2;
  }
  if (sep == std::string::npos) {
    answer(fd, "502 Bad Gateway", "text/plain", "the backend gave no answer\n");
    return;
  }
  std::string status_line = "200 OK";
  std::vector<std::string> headers;
  std::size_t pos = 0;
  while (pos < sep) {
    std::size_t eol = cgi.find('\n', pos);
    if (eol == std::string::npos || eol > sep) eol = sep;
    const std::string line = trim(cgi.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    if (name == "status") {
      status_line = trim(line.substr(colon + 1));
    } else if (name != "content-length" && name != "connection") {
      headers.push_back(line);
    }
  }
  answer(fd, status_line, "", cgi.substr(body_at), headers);
}

void serve(int fd, const std::string& root) {
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Request req;
  if (!read_request(fd, req)) return;
  const std::string repo = repository_of(req.path);
  struct stat st {};
  if (repo.empty() || ::stat((root + repo).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    answer(fd, "404 Not Found", "text/plain; charset=utf-8", "Repository not found.\n");
    return;
  }
  run_backend(fd, req, root);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROOT PORT_FILE [LIFETIME_SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const std::string port_file = argv[2];
  const long lifetime = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 300;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  const pid_t parent = ::getppid();

  // Closed on exec, so that no request's http-backend holds the port; the server has one
  // thread, so marking after the call leaves nothing to race with.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0 || ::fcntl(listener, F_SETFD, FD_CLOEXEC) != 0) {
    std::perror("socket");
    return 1;
  }
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the system picks a free port
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("bind/listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string tmp = port_file + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
    std::fclose(f);
  }
  if (std::rename(tmp.c_str(), port_file.c_str()) != 0) {
    std::perror("rename");
    return 1;
  }

  const std::time_t deadline = std::time(nullptr) + lifetime;
  while (std::time(nullptr) < deadline && ::getppid() == parent) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    (void)::fcntl(conn, F_SETFD, FD_CLOEXEC);
    // One child per connection, so a slow client never holds up the next request.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(listener);
      serve(conn, root);
      ::shutdown(conn, SHUT_WR);
      ::close(conn);
      _exit(0);
    }
    ::close(conn);
  }
  return 0;
}
