// libcurl's multi-socket interface on an Asio strand. curl tells us which
// sockets to watch and when its timer is due; Asio tells curl when a socket is
// ready or the timer fired. Every curl call happens on the strand.
#include "proxy/upstream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "secret.h"

namespace asio = boost::asio;

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl_global() {
  static CurlGlobal global;
  (void)global;
}

// A socket curl asked us to watch. The descriptor never owns the socket:
// curl opens and closes it, and we release the descriptor first.
struct SocketWatch {
  SocketWatch(const asio::any_io_executor& io, curl_socket_t fd) : descriptor(io, fd), fd(fd) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int wanted = 0;
  bool reading = false;
  bool writing = false;
  bool released = false;

  void release() {
    if (released) return;
    released = true;
    wanted = 0;
    descriptor.release();
  }
};

UpstreamFailure::Stage stage_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return UpstreamFailure::Stage::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return UpstreamFailure::Stage::TimedOut;
    case CURLE_SEND_ERROR:
      return UpstreamFailure::Stage::Send;
    default:
      return UpstreamFailure::Stage::Other;
  }
}

UpstreamFailure make_failure(CURLcode code, const char* error_buffer) {
  UpstreamFailure failure;
  failure.code = code;
  failure.stage = stage_of(code);
  failure.chain.emplace_back(curl_easy_strerror(code));
  std::string_view detail(error_buffer);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
  if (!detail.empty() && detail != failure.chain.back()) failure.chain.emplace_back(detail);
  if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH) failure.chain.emplace_back(kPinMismatchMessage);
  return failure;
}

bool has_header(const std::vector<UpstreamHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class Signature, class Value>
void complete(asio::any_completion_handler<Signature>& handler, const asio::any_io_executor& fallback, Value value) {
  // Never inline: the reader may drop the transfer, which curl is still
  // using. A task of its own on the transfer's strand, then the handler on its
  // executor (at once when that is the same strand, the usual case).
  asio::post(fallback, [h = std::move(handler), v = std::move(value)]() mutable {
    asio::dispatch(asio::append(std::move(h), std::move(v)));
  });
}

}  // namespace

const std::string& UpstreamFailure::innermost() const {
  static const std::string empty;
  return chain.empty() ? empty : chain.back();
}

// One multi handle with its cached connections, serving one transfer at a
// time. While a transfer runs, every handler of the lane runs on that
// transfer's strand (the owner). When the transfer ends, the lane cancels its
// waits and goes straight back to the client's pool: a handler of an old
// owner finds its ticket dead and touches nothing of the lane.
class UpstreamLane : public std::enable_shared_from_this<UpstreamLane> {
 public:
  explicit UpstreamLane(asio::any_io_executor io) : io_(io), owner_(io), timer_(io) {
    ensure_curl_global();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &UpstreamLane::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &UpstreamLane::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // A finished transfer leaves the multi handle at once, which would shrink
    // curl's default cache and close the connection the next request reuses.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 4L);
  }
  ~UpstreamLane() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    // Cleanup may still close cached connections through the close callback.
    curl_multi_cleanup(multi_);
    for (auto& [fd, watch] : sockets_) watch->release();
  }
  UpstreamLane(const UpstreamLane&) = delete;
  UpstreamLane& operator=(const UpstreamLane&) = delete;

  // Takes the lane for a transfer on `owner`. The pool's lock orders this
  // after everything the previous owner did.
  void bind(asio::any_io_executor owner) {
    owner_ = std::move(owner);
    live_ = std::make_shared<bool>(true);
    for (auto& [fd, watch] : sockets_) arm(watch);
  }
  const asio::any_io_executor& owner() const { return owner_; }

  // The lane's reusable easy handle, reset to curl's defaults.
  CURL* take_easy() {
    if (easy_ == nullptr) return curl_easy_init();
    CURL* easy = easy_;
    easy_ = nullptr;
    curl_easy_reset(easy);
    return easy;
  }
  void give_back_easy(CURL* easy) {
    if (easy_ == nullptr) {
      easy_ = easy;
    } else {
      curl_easy_cleanup(easy);
    }
  }

  bool attach(CURL* easy) { return curl_multi_add_handle(multi_, easy) == CURLM_OK; }
  void detach(CURL* easy) { curl_multi_remove_handle(multi_, easy); }

  // The transfer is done with the lane: every wait stops, and the handlers
  // still queued for this owner will leave the lane alone.
  void release() {
    *live_ = false;
    deadline_.reset();
    timer_armed_ = false;
    timer_.cancel();
    for (auto& [fd, watch] : sockets_) {
      boost::system::error_code ignored;
      if (watch->reading || watch->writing) watch->descriptor.cancel(ignored);
      watch->reading = false;
      watch->writing = false;
    }
  }

  static curl_socket_t open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<UpstreamLane*>(clientp);
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0) {
      // A watch still held under this number belonged to a socket that is gone.
      self->forget_socket(fd);
      self->opened_.insert(fd);
    }
    return fd;
  }
  static int close_socket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<UpstreamLane*>(clientp);
    self->forget_socket(fd);
    self->opened_.erase(fd);
    return ::close(fd);
  }

 private:
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    static_cast<UpstreamLane*>(userp)->watch_socket(fd, what);
    return 0;
  }
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    static_cast<UpstreamLane*>(userp)->set_timer(timeout_ms);
    return 0;
  }

  void watch_socket(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      // A connection socket of ours stays registered while it waits in
      // curl's cache for the next request (it is released when curl closes
      // it); any other socket (the resolver's) is let go at once.
      auto it = sockets_.find(fd);
      if (it != sockets_.end() && opened_.contains(fd)) {
        it->second->wanted = 0;
      } else {
        forget_socket(fd);
      }
      return;
    }
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) it = sockets_.emplace(fd, std::make_shared<SocketWatch>(io_, fd)).first;
    it->second->wanted = what;
    arm(it->second);
  }

  void forget_socket(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    it->second->release();
    sockets_.erase(it);
  }

  void arm(const std::shared_ptr<SocketWatch>& watch) {
    if (watch->released || !*live_) return;
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(
          asio::posix::descriptor_base::wait_read,
          asio::bind_executor(owner_, [self = shared_from_this(), live = live_, watch](boost::system::error_code ec) {
            if (!*live) return;
            watch->reading = false;
            self->ready(watch, ec, CURL_CSELECT_IN, CURL_POLL_IN);
          }));
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(
          asio::posix::descriptor_base::wait_write,
          asio::bind_executor(owner_, [self = shared_from_this(), live = live_, watch](boost::system::error_code ec) {
            if (!*live) return;
            watch->writing = false;
            self->ready(watch, ec, CURL_CSELECT_OUT, CURL_POLL_OUT);
          }));
    }
  }

  void ready(const std::shared_ptr<SocketWatch>& watch, boost::system::error_code ec, int event, int poll) {
    if (watch->released || ec == asio::error::operation_aborted) return;
    if (!(watch->wanted & poll)) return;
    act(watch->fd, ec ? CURL_CSELECT_ERR : event);
    arm(watch);
  }

  // curl moves its deadline on almost every call; the Asio timer is only
  // re-armed when the deadline comes earlier, and a wait that ends before a
  // later deadline simply waits again. "Now" goes straight onto the strand.
  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      deadline_.reset();
      return;
    }
    if (!*live_) return;
    if (timeout_ms == 0) {
      deadline_.reset();
      asio::post(owner_, [self = shared_from_this(), live = live_] {
        if (!*live) return;
        self->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const bool earlier = !deadline_ || !timer_armed_ || deadline < timer_.expiry();
    deadline_ = deadline;
    if (earlier) arm_timer(deadline);
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    // Moving the expiry cancels a running wait; its handler sees a stale
    // generation and leaves the timer to the new wait.
    timer_armed_ = true;
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_at(at);
    timer_.async_wait(asio::bind_executor(
        owner_, [self = shared_from_this(), live = live_, generation](boost::system::error_code ec) {
          if (*live) self->on_timer_fired(ec, generation);
        }));
  }

  void on_timer_fired(boost::system::error_code ec, std::uint64_t generation) {
    if (ec == asio::error::operation_aborted || generation != timer_generation_) return;
    timer_armed_ = false;
    if (!deadline_) return;
    if (*deadline_ > std::chrono::steady_clock::now()) {
      arm_timer(*deadline_);
      return;
    }
    deadline_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }

 public:
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collect_finished();
    flush();
  }
  void collect_finished();

  // Transfers whose news (head, data, end) is handed over once curl has
  // processed everything it read, so that a head and the body that came
  // with it go to the reader together.
  void mark(UpstreamTransferState* state);
  void unmark(UpstreamTransferState* state) { std::erase(marked_, state); }
  void flush();

 private:
  std::vector<UpstreamTransferState*> marked_;

  asio::any_io_executor io_;
  asio::any_io_executor owner_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;  // kept for the next transfer
  std::map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::set<curl_socket_t> opened_;                                 // the sockets curl opened through open_socket
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // curl's, when it has one
  bool timer_armed_ = false;
  std::uint64_t timer_generation_ = 0;
  std::shared_ptr<bool> live_ = std::make_shared<bool>(false);  // the current owner's ticket
};

// The client: its settings, the count of transfers, and the idle lanes.
class UpstreamClientImpl : public std::enable_shared_from_this<UpstreamClientImpl> {
 public:
  UpstreamClientImpl(asio::any_io_executor executor, UpstreamOptions options)
      : executor_(executor), options_(std::move(options)) {
    ensure_curl_global();
  }

  const asio::any_io_executor& executor() const { return executor_; }
  const UpstreamOptions& options() const { return options_; }
  std::atomic<std::size_t>& active() { return active_; }

  // The most recently used idle lane (its connection is the warmest), or a new one.
  std::shared_ptr<UpstreamLane> take_lane(asio::any_io_executor owner) {
    std::shared_ptr<UpstreamLane> lane;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        lane = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!lane) lane = std::make_shared<UpstreamLane>(executor_);
    lane->bind(std::move(owner));
    return lane;
  }
  void give_back(std::shared_ptr<UpstreamLane> lane) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleLanes) idle_.push_back(std::move(lane));
    // Else the lane (with its connection) is dropped here, on its owner's strand.
  }
  void shutdown() {
    std::vector<std::shared_ptr<UpstreamLane>> idle;
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }

 private:
  static constexpr std::size_t kMaxIdleLanes = 256;
  asio::any_io_executor executor_;
  UpstreamOptions options_;
  std::atomic<std::size_t> active_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<UpstreamLane>> idle_;
};

struct UpstreamTransferState {
  UpstreamTransferState(std::shared_ptr<UpstreamClientImpl> client, UpstreamRequest request,
                        asio::any_io_executor owner)
      : client(std::move(client)), owner(std::move(owner)), request(std::move(request)) {
    this->client->active()++;
    error_buffer[0] = '\0';
  }
  // Runs on the owner's strand, where the lane is in use.
  ~UpstreamTransferState() {
    if (lane) {
      if (marked) lane->unmark(this);
      if (easy != nullptr) {
        if (attached) lane->detach(easy);
        lane->give_back_easy(easy);
      }
      lane->release();
      client->give_back(std::move(lane));
    } else if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    for (curl_slist* node = header_list; node != nullptr; node = node->next) {
      OPENSSL_cleanse(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(header_list);
    for (auto& h : request.headers) wipe_string(h.value);
    client->active()--;
  }
  UpstreamTransferState(const UpstreamTransferState&) = delete;
  UpstreamTransferState& operator=(const UpstreamTransferState&) = delete;

  bool marked = false;

  bool prepare();
  void begin();
  size_t on_header(std::string_view line);
  size_t on_data(const char* data, size_t size);
  void finish(CURLcode code);
  void deliver_head();
  void deliver_read();
  void resume_if_paused();

  std::shared_ptr<UpstreamClientImpl> client;
  asio::any_io_executor owner;  // the strand every step of the transfer runs on
  std::shared_ptr<UpstreamLane> lane;
  UpstreamRequest request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE];
  bool attached = false;

  // The answer as it comes in.
  std::uint16_t status = 0;
  std::vector<UpstreamHeader> headers;
  bool head_ready = false;
  bool head_taken = false;
  std::string pending;
  bool paused = false;
  bool done = false;
  std::optional<UpstreamFailure> failure;

  std::optional<asio::any_completion_handler<UpstreamTransfer::HeadSignature>> head_handler;
  std::optional<asio::any_completion_handler<UpstreamTransfer::ReadSignature>> read_handler;
};

namespace {

size_t header_callback(char* data, size_t size, size_t count, void* userp) {
  return static_cast<UpstreamTransferState*>(userp)->on_header(std::string_view(data, size * count));
}

size_t write_callback(char* data, size_t size, size_t count, void* userp) {
  return static_cast<UpstreamTransferState*>(userp)->on_data(data, size * count);
}

bool is_plain_get(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

bool UpstreamTransferState::prepare() {
  lane = client->take_lane(owner);
  easy = lane->take_easy();
  if (easy == nullptr) return false;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &header_callback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_callback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &UpstreamLane::open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, lane.get());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &UpstreamLane::close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, lane.get());
  // The answer passes byte for byte: no decoding of content encodings, and a
  // proxy tunnel's own CONNECT answer is not taken for the model API's.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);

  const bool has_body = request.body && (!request.body->empty() || !is_plain_get(request.method));
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (has_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  auto append = [this](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list, line.c_str());
    if (next != nullptr) header_list = next;
  };
  for (const auto& h : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    append(line);
    wipe_string(line);
  }
  // curl's own additions that the harness didn't ask for: a form content
  // type for bodies and "Expect: 100-continue" for large ones.
  if (!has_header(request.headers, "content-type")) append("Content-Type:");
  if (!has_header(request.headers, "expect")) append("Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

  if (client->options().configure) client->options().configure(easy);
  return true;
}

size_t UpstreamTransferState::on_header(std::string_view line) {
  if (head_ready) return line.size();  // trailer fields
  std::string_view text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.starts_with("HTTP/")) {
    headers.clear();
    return line.size();
  }
  if (text.empty()) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    char* redirect = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect);
    if (code / 100 == 1 || (code / 100 == 3 && redirect != nullptr)) {
      headers.clear();  // an interim answer, or one that curl follows
      return line.size();
    }
    status = static_cast<std::uint16_t>(code);
    head_ready = true;
    lane->mark(this);
    return line.size();
  }
  if ((text.front() == ' ' || text.front() == '\t') && !headers.empty()) {
    headers.back().value += ' ';
    headers.back().value += trim_blanks(text);
    return line.size();
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return line.size();
  headers.push_back({std::string(text.substr(0, colon)), std::string(trim_blanks(text.substr(colon + 1)))});
  return line.size();
}

size_t UpstreamTransferState::on_data(const char* data, size_t size) {
  if (!head_ready) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<std::uint16_t>(code);
    head_ready = true;
  }
  if (!pending.empty() && pending.size() + size > client->options().max_buffered) {
    paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  pending.append(data, size);
  lane->mark(this);
  return size;
}

void UpstreamTransferState::finish(CURLcode code) {
  lane->detach(easy);
  attached = false;
  done = true;
  if (code != CURLE_OK) {
    failure = make_failure(code, error_buffer);
  } else if (!head_ready) {
    long response = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response);
    status = static_cast<std::uint16_t>(response);
    head_ready = true;
  }
  lane->mark(this);
}

void UpstreamTransferState::deliver_head() {
  if (!head_handler || head_taken) return;
  if (head_ready) {
    head_taken = true;
    UpstreamHead head{status, headers, {}, false};
    head.body_start.swap(pending);
    head.body_complete = done && !failure;
    complete(*head_handler, owner, HeadResult(std::move(head)));
    head_handler.reset();
    resume_if_paused();
  } else if (failure) {
    head_taken = true;
    complete(*head_handler, owner, HeadResult(std::unexpect, *failure));
    head_handler.reset();
  }
}

void UpstreamTransferState::deliver_read() {
  if (!read_handler) return;
  if (!pending.empty()) {
    std::string chunk;
    chunk.swap(pending);
    complete(*read_handler, owner, ChunkResult(UpstreamChunk{std::move(chunk), false}));
    read_handler.reset();
    resume_if_paused();
  } else if (failure) {
    complete(*read_handler, owner, ChunkResult(std::unexpect, *failure));
    read_handler.reset();
  } else if (done) {
    complete(*read_handler, owner, ChunkResult(UpstreamChunk{{}, true}));
    read_handler.reset();
  }
}

void UpstreamTransferState::resume_if_paused() {
  if (!paused || !attached) return;
  paused = false;
  // May call write_callback at once with the data curl held back.
  curl_easy_pause(easy, CURLPAUSE_CONT);
}

void UpstreamTransferState::begin() {
  if (!prepare()) {
    done = true;
    failure = make_failure(CURLE_FAILED_INIT, "");
    return;
  }
  if (!lane->attach(easy)) {
    finish(CURLE_FAILED_INIT);
    lane->flush();
    return;
  }
  attached = true;
}

void UpstreamLane::mark(UpstreamTransferState* state) {
  if (state->marked) return;
  state->marked = true;
  marked_.push_back(state);
}

void UpstreamLane::flush() {
  // Only a posted task ever destroys a transfer, so every marked one is alive here.
  std::vector<UpstreamTransferState*> marked;
  marked.swap(marked_);
  for (UpstreamTransferState* state : marked) {
    state->marked = false;
    state->deliver_head();
    state->deliver_read();
  }
}

void UpstreamLane::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* state = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &state);
    CURLcode code = message->data.result;
    static_cast<UpstreamTransferState*>(state)->finish(code);
  }
}

UpstreamTransfer::UpstreamTransfer(std::shared_ptr<UpstreamTransferState> state) : state_(std::move(state)) {}

UpstreamTransfer::~UpstreamTransfer() {
  // The state goes on its strand, where curl may still be using it: at once
  // when this runs there already, which is the usual case.
  auto owner = state_->owner;
  asio::dispatch(owner, [state = std::move(state_)]() mutable { state.reset(); });
}

void UpstreamTransfer::start_head(asio::any_completion_handler<HeadSignature> handler) {
  auto owner = state_->owner;
  asio::dispatch(owner, [state = state_, h = std::move(handler)]() mutable {
    state->head_handler.emplace(std::move(h));
    state->deliver_head();
  });
}

void UpstreamTransfer::start_read(asio::any_completion_handler<ReadSignature> handler) {
  auto owner = state_->owner;
  asio::dispatch(owner, [state = state_, h = std::move(handler)]() mutable {
    state->read_handler.emplace(std::move(h));
    state->deliver_read();
  });
}

UpstreamClient::UpstreamClient(asio::any_io_executor executor, UpstreamOptions options)
    : impl_(std::make_shared<UpstreamClientImpl>(std::move(executor), std::move(options))) {}

UpstreamClient::~UpstreamClient() { impl_->shutdown(); }

std::unique_ptr<UpstreamTransfer> UpstreamClient::start(UpstreamRequest request) {
  return start(std::move(request), asio::make_strand(impl_->executor()));
}

std::unique_ptr<UpstreamTransfer> UpstreamClient::start(UpstreamRequest request, asio::any_io_executor strand) {
  auto state = std::make_shared<UpstreamTransferState>(impl_, std::move(request), std::move(strand));
  auto owner = state->owner;
  asio::dispatch(owner, [state] { state->begin(); });
  return std::make_unique<UpstreamTransfer>(std::move(state));
}

std::size_t UpstreamClient::active_transfers() const { return impl_->active().load(); }
