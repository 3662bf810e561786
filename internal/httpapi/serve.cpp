// The listener and the life of each connection: read a request, route it, write the reply, repeat.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/httpapi/httpapi.hpp"

namespace tallyboard::httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// The open HTTP connections that the accept loop may close to make room for new ones, the longest
// idle first: those waiting for a request or for the rest of one. A connection whose request has been
// read is busy until its reply is written; one taken over by the live channel leaves the list.
class idleConnections {
    struct entry {
        int fd;
        bool busy = false;
        bool closing = false;  // shut down to make room; its connection is ending
    };

public:
    using handle = std::list<entry>::iterator;

    handle Add(int fd) {
        std::lock_guard lock(mu_);
        idle_.push_back({fd});
        return std::prev(idle_.end());
    }
    void Busy(handle h) {
        std::lock_guard lock(mu_);
        if (h->busy) return;
        h->busy = true;
        busy_.splice(busy_.end(), idle_, h);
    }
    void Idle(handle h) {
        std::lock_guard lock(mu_);
        if (!h->busy || h->closing) return;
        h->busy = false;
        idle_.splice(idle_.end(), busy_, h);  // the newest idle goes last
    }
    // Must come before the connection's descriptor is closed: MakeRoom may shut it down until then.
    void Remove(handle h) {
        std::lock_guard lock(mu_);
        if (h->closing) closing_--;
        (h->busy ? busy_ : idle_).erase(h);
    }
    // Shuts down the longest idle connections until `wanted` are on their way out, counting those
    // shut down earlier that have not ended yet; their own tasks see the end and close them. Returns
    // how many it shut down now.
    size_t MakeRoom(size_t wanted) {
        std::lock_guard lock(mu_);
        size_t n = 0;
        while (closing_ < wanted && !idle_.empty()) {
            handle h = idle_.begin();
            ::shutdown(h->fd, SHUT_RDWR);
            h->busy = h->closing = true;
            busy_.splice(busy_.end(), idle_, h);
            closing_++;
            n++;
        }
        return n;
    }
    size_t Closing() {
        std::lock_guard lock(mu_);
        return closing_;
    }

private:
    std::mutex mu_;
    std::list<entry> idle_, busy_;
    size_t closing_ = 0;
};

// Takes a connection off the list when its task ends, however it ends.
struct listed {
    idleConnections* list;
    idleConnections::handle h;
    ~listed() {
        if (list) list->Remove(h);
    }
    void Busy() const {
        if (list) list->Busy(h);
    }
    void Idle() const {
        if (list) list->Idle(h);
    }
};

}  // namespace

struct serving {
    std::vector<std::unique_ptr<asio::io_context>> contexts;  // one per thread; a connection lives on one
    std::unique_ptr<tcp::acceptor> acceptor;
    idleConnections idle;
};

namespace {

// The most a request may make the server hold at once: its head, a chunk-size line with its
// extensions, the trailer. Browsers send one or two KiB, a few more with many cookies; a client
// that stops halfway holds no more than this. A longer head gets 431, anything else 400.
constexpr size_t requestHoldLimit = 16 * 1024;

// Reads one request: keeps its request line and header fields, and drops the body, which no
// handler reads, as it arrives. The fields live in one string, not in one allocation each, and
// the head as a whole may not pass requestHoldLimit: a client that sends thousands of tiny
// fields and then stops holds no more than one that sends a single long line.
class requestParser : public http::basic_parser<true> {
public:
    requestParser() {
        header_limit(requestHoldLimit);
        body_limit(boost::none);
    }
    std::string_view method() const { return method_; }
    std::string_view target() const { return target_; }
    unsigned version() const { return version_; }
    // The first value of the named header field (names compare without regard to case).
    std::optional<std::string_view> field(std::string_view name) const {
        for (std::string_view rest = fields_; !rest.empty();) {
            size_t nameEnd = rest.find('\0'), valueEnd = rest.find('\0', nameEnd + 1);
            if (beast::iequals(rest.substr(0, nameEnd), name)) return rest.substr(nameEnd + 1, valueEnd - nameEnd - 1);
            rest.remove_prefix(valueEnd + 1);
        }
        return std::nullopt;
    }

private:
    // Counts the bytes of the head in their usual form ("Name: value\r\n"); the parser's own limit
    // bounds only what it has not yet taken from the buffer.
    bool overLimit(size_t n, error_code& ec) {
        headBytes_ += n;
        if (headBytes_ > requestHoldLimit) ec = http::error::header_limit;
        return bool(ec);
    }
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         error_code& ec) override {
        if (overLimit(method.size() + target.size() + 12, ec)) return;
        method_ = std::string_view(method);
        target_ = std::string_view(target);
        version_ = static_cast<unsigned>(version);
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code& ec) override {
        if (overLimit(name.size() + value.size() + 4, ec) || headerDone_) return;  // trailers count, but are not kept
        fields_.append(std::string_view(name)).append(1, '\0').append(std::string_view(value)).append(1, '\0');
        if (f == http::field::host) hosts_++;
        if (f == http::field::transfer_encoding) codings_.append(std::string_view(value)).append(1, ',');
    }
    void on_header_impl(error_code& ec) override {
        headerDone_ = true;
        if (overLimit(2, ec)) return;  // the blank line
        // Where two parties could read different request boundaries or hosts into one head, the
        // request is refused and the connection closed, so that nothing after it is read as a request.
        if (hosts_ > 1) ec = http::error::bad_field;
        if (!codings_.empty() && !chunkedLast(codings_)) ec = http::error::bad_transfer_encoding;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
    void on_finish_impl(error_code&) override {}

    // True when the Transfer-Encoding list names only codings there are, and chunked once, last: then the
    // body's end is the chunked one. Any other list leaves the body's length unknown.
    static bool chunkedLast(std::string_view list) {
        static constexpr std::string_view known[] = {"gzip", "deflate", "compress", "x-gzip", "x-compress"};
        bool chunked = false;  // the last coding seen was chunked
        size_t n = 0;
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view coding = list.substr(0, comma);  // with parameters it is no coding known here
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty()) continue;  // an empty list element
            if (chunked) return false;     // a coding after chunked
            n++;
            chunked = beast::iequals(coding, "chunked");
            if (!chunked && std::none_of(std::begin(known), std::end(known),
                                         [&](std::string_view k) { return beast::iequals(coding, k); })) {
                return false;
            }
        }
        return n > 0 && chunked;
    }

    std::string method_, target_;
    unsigned version_ = 11;
    std::string fields_;   // name, NUL, value, NUL, in the order received; the parser refuses NUL in either
    std::string codings_;  // the Transfer-Encoding values, each followed by a comma
    size_t headBytes_ = 0;
    int hosts_ = 0;
    bool headerDone_ = false;
};

// The Date header, formatted once per second per thread.
std::string_view httpDate() {
    thread_local std::time_t cachedAt = 0;
    thread_local char text[40];
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm tm;
        gmtime_r(&now, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cachedAt = now;
    }
    return text;
}

std::string endpointText(const tcp::endpoint& ep) {
    std::string host = ep.address().to_string();
    if (ep.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

std::string durationText(std::chrono::milliseconds d) {
    if (d >= std::chrono::seconds(1)) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// Accept failures that pass when resources free up again.
bool temporary(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE || ec == asio::error::connection_aborted;
}

// The most a connection may make the whole machine hold: a stalled head of requestHoldLimit in the
// server, its task and buffers, and its socket in the kernel (measured: about 20 KiB and 5 KiB).
constexpr uint64_t connectionWorstCase = 32 * 1024;

struct connectionLimit {
    int cap;       // connections get descriptors below this number
    rlim_t files;  // the open-file limit
    uint64_t memory;
};

// Connections may use every descriptor but a reserve, so that saves, the keypad and the mDNS sockets
// never run out: the descriptor numbers from the cap up are left to them. And they may hold a quarter
// of the physical memory at worst, so that a small box never runs out of memory under them.
connectionLimit connectionCap() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    rlim_t n = std::min<rlim_t>(lim.rlim_cur, 1 << 30);
    rlim_t reserve = std::clamp<rlim_t>(n / 8, 16, 256);
    uint64_t memory = uint64_t(std::max(0L, ::sysconf(_SC_PHYS_PAGES))) * uint64_t(std::max(0L, ::sysconf(_SC_PAGESIZE)));
    uint64_t byMemory = std::max<uint64_t>(memory / 4 / connectionWorstCase, 64);
    uint64_t byFiles = n > reserve ? n - reserve : 0;
    return {static_cast<int>(std::min(byFiles, byMemory)), n, memory};
}

// A peer that vanished, such as a phone that left the Wi-Fi, is noticed within about two minutes
// whether its connection is idle (probes after 60 s, every 10 s, 6 unanswered) or has data unacknowledged
// (for 120 s); its connection then ends as if the peer had closed it. A live peer answers the probes.
void watchPeer(tcp::socket& sock) {
    int fd = sock.native_handle(), on = 1, idle = 60, interval = 10, probes = 6;
    unsigned timeoutMs = 120 * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeoutMs, sizeof timeoutMs);
}

// How many connections wait in the listen backlog; the kernel reports it there for a listening socket.
// Where it cannot be read, one is assumed.
size_t backlog(tcp::acceptor& acc) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(acc.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 1;
    return info.tcpi_unacked;
}

// True while the lowest free descriptor, which the next accepted connection would get, is below the cap.
bool belowCap(int anyFd, int cap) {
    int probe = ::fcntl(anyFd, F_DUPFD_CLOEXEC, 0);
    if (probe < 0) return false;
    ::close(probe);
    return probe < cap;
}

// Resolves "host:port" as the listener wants it: an empty host is every interface.
Result<tcp::endpoint> listenEndpoint(const std::string& addr) {
    auto fail = [&](const std::string& why) { return Fail(Error("listen tcp: address " + addr + ": " + why)); };
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    std::string host = addr.substr(0, colon), portText = addr.substr(colon + 1);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return fail("missing ']' in address");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return fail("too many colons in address");
    }
    unsigned port = 0;
    auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || perr != std::errc() || end != portText.data() + portText.size() || port > 65535) {
        return fail("invalid port");
    }
    if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(port));
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, portText, ec);
    if (ec || results.empty()) return Fail(Error("listen tcp " + addr + ": lookup " + host + ": " + ec.message()));
    for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) return r.endpoint();
    }
    return results.begin()->endpoint();
}

Result<void> openListener(tcp::acceptor& acc, tcp::endpoint ep, const std::string& addr) {
    auto fail = [&](const char* op, const error_code& ec) {
        return Fail(Error("listen tcp " + addr + ": " + op + ": " + ec.message(), ec));
    };
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec && ep.address().is_v6() && ep.address().is_unspecified()) {
        ep = tcp::endpoint(tcp::v4(), ep.port());  // no IPv6 on this machine: every IPv4 interface
        acc.open(ep.protocol(), ec);
    }
    if (ec) return fail("socket", ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) return fail("bind", ec);
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    return {};
}

void logException(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        Log("httpapi", std::string("connection error: ") + ex.what());
    }
}

template <class Stream>
asio::awaitable<void> writeReply(Stream& sock, const Reply& r, unsigned version, bool keepAlive, bool head,
                                 error_code& ec) {
    http::response<http::span_body<const char>> res{r.status, version};
    res.set(http::field::date, httpDate());
    for (const auto& [field, value] : r.headers) res.set(field, value);
    std::string_view body = r.Body();
    res.body() = {body.data(), body.size()};
    res.content_length(body.size());
    res.keep_alive(keepAlive);
    http::response_serializer<http::span_body<const char>> sr{res};
    if (head) {
        co_await http::async_write_header(sock, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_await http::async_write(sock, sr, asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Serves requests until the connection ends or a handler takes it over; in the latter case
// `takeover` is set and `leftover` holds the bytes read past the request.
template <class Stream>
asio::awaitable<void> serveRequests(Stream& sock, const Server& srv, const listed& entry, Takeover& takeover,
                                    std::string& leftover) {
    beast::flat_buffer buf(requestHoldLimit);  // reading past a full buffer fails with buffer_overflow
    error_code ec;
    for (;;) {
        requestParser req;
        co_await http::async_read(sock, buf, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                // A malformed request ends only its own connection.
                Reply bad = ErrorReply(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                                       : http::status::bad_request,
                                       "Bad Request");
                co_await writeReply(sock, bad, 11, false, false, ec);
            }
            break;
        }
        entry.Busy();
        Reply reply;
        if (req.version() >= 11 && !req.field("Host")) {
            reply = ErrorReply(http::status::bad_request, "missing required Host header");
            reply.headers.emplace_back("Connection", "close");
        } else {
            reply = srv.Serve(req.method(), req.target(), [&req](std::string_view name) {
                return req.field(name).value_or(std::string_view());
            });
            // A change is answered once the save that holds it returned; the thread serves others meanwhile.
            if (reply.durable) co_await reply.durable->async_wait(asio::use_awaitable);
        }
        if (reply.takeover) {
            takeover = std::move(reply.takeover);
            leftover = beast::buffers_to_string(buf.data());
            co_return;
        }
        // A reply that says "Connection: close" (a request the server could not take) ends the connection.
        bool keepAlive = req.keep_alive() && std::none_of(reply.headers.begin(), reply.headers.end(), [](const auto& h) {
                             return h.first == "Connection" && h.second == "close";
                         });
        co_await writeReply(sock, reply, req.version(), keepAlive, req.method() == "HEAD", ec);
        if (ec || !keepAlive) break;
        entry.Idle();
    }
    sock.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> serveConnection(tcp::socket sock, const Server& srv, idleConnections& idle) {
    Takeover takeover;
    std::string leftover;
    {
        listed entry{&idle, idle.Add(sock.native_handle())};  // off the list before the descriptor closes
        co_await serveRequests(sock, srv, entry, takeover, leftover);  // its buffers are gone once it returns
    }
    if (takeover) co_await takeover(std::move(sock), std::move(leftover));
}

asio::awaitable<void> acceptLoop(serving& sv, const Server& srv, int cap, std::shared_ptr<std::promise<Error>> done) {
    tcp::acceptor& acc = *sv.acceptor;
    auto& contexts = sv.contexts;
    using namespace std::chrono_literals;
    const std::string where = "accept tcp " + endpointText(acc.local_endpoint());
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(acc.get_executor());
    std::optional<std::chrono::steady_clock::time_point> toldAt;
    size_t closedUntold = 0;
    for (size_t next = 0;; next = (next + 1) % contexts.size()) {
        tcp::socket sock(*contexts[next]);
        error_code ec;
        // At the limit, each client waiting in the backlog takes the place of the longest idle
        // connection; live pages and requests being answered are never closed for it.
        if (!belowCap(acc.native_handle(), cap)) {
            size_t waiting = backlog(acc);
            if (waiting == 0) {  // room is made only for a client that came
                co_await acc.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            closedUntold += sv.idle.MakeRoom(waiting);
            bool closing = sv.idle.Closing() > 0;
            auto now = std::chrono::steady_clock::now();
            if ((closedUntold > 0 || !closing) && (!toldAt || now - *toldAt >= 1min)) {
                std::string line = "Connection limit reached (" + std::to_string(cap) + " connections); ";
                line += closedUntold > 0 ? "closed " + std::to_string(closedUntold) + " idle connections to make room"
                                         : "every connection is busy or a live page, new connections wait";
                Log("httpapi", line);
                toldAt = now;
                closedUntold = 0;
            }
            timer.expires_after(closing ? 1ms : 20ms);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        co_await acc.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            delay = 0ms;
            sock.set_option(tcp::no_delay(true), ec);
            watchPeer(sock);
            asio::co_spawn(*contexts[next], serveConnection(std::move(sock), srv, sv.idle), logException);
            continue;
        }
        if (!temporary(ec)) {
            done->set_value(Error(where + ": " + ec.message(), ec));
            co_return;
        }
        delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        Log("httpapi", "Accept error: " + where + ": " + ec.message() + "; retrying in " + durationText(delay));
        timer.expires_after(delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// One client's bytes held in memory in place of a socket: reads take at most `readSize` bytes
// of `in` and then find its end; writes are appended to `out`.
class memoryStream {
public:
    using executor_type = asio::io_context::executor_type;
    memoryStream(executor_type ex, std::string_view in, size_t readSize) : ex_(ex), in_(in), readSize_(readSize) {}
    executor_type get_executor() const { return ex_; }
    const std::string& out() const { return out_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                size_t n = asio::buffer_copy(buffers, asio::buffer(in_.data(), std::min(in_.size(), readSize_)));
                in_.remove_prefix(n);
                error_code ec = n == 0 && asio::buffer_size(buffers) > 0 ? asio::error::eof : error_code();
                asio::post(ex_, asio::append(std::move(handler), ec, n));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                size_t n = asio::buffer_size(buffers);
                out_ += beast::buffers_to_string(buffers);
                asio::post(ex_, asio::append(std::move(handler), error_code(), n));
            },
            token, buffers);
    }

    void shutdown(tcp::socket::shutdown_type, error_code& ec) { ec = {}; }

private:
    executor_type ex_;
    std::string_view in_;
    size_t readSize_;
    std::string out_;
};

}  // namespace

std::string Server::ServeBytes(std::string_view input, size_t readSize) const {
    asio::io_context ioc(1);
    memoryStream stream(ioc.get_executor(), input, std::max<size_t>(readSize, 1));
    Takeover takeover;  // an upgraded connection is not followed here
    std::string leftover;
    listed unlisted{nullptr, {}};
    asio::co_spawn(ioc, serveRequests(stream, *this, unlisted, takeover, leftover), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    ioc.run();
    return stream.out();
}

Error Server::ListenAndServe() {
    auto ep = listenEndpoint(addr_);
    if (!ep) return Error::Wrap("failed to create listener", ep.error());

    serving_ = std::make_shared<serving>();
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; i++) serving_->contexts.push_back(std::make_unique<asio::io_context>(1));
    serving_->acceptor = std::make_unique<tcp::acceptor>(*serving_->contexts[0]);
    tcp::acceptor& acc = *serving_->acceptor;
    if (auto opened = openListener(acc, *ep, addr_); !opened) {
        return Error::Wrap("failed to create listener", opened.error());
    }
    Log("httpapi", "Starting HTTP server on " + endpointText(acc.local_endpoint()));
    connectionLimit limit = connectionCap();
    Log("httpapi", "Connection limit: " + std::to_string(limit.cap) + " connections (open-file limit " +
                       std::to_string(limit.files) + ", memory " + std::to_string(limit.memory >> 20) + " MiB)");

    auto done = std::make_shared<std::promise<Error>>();
    auto ended = done->get_future();
    asio::co_spawn(*serving_->contexts[0], acceptLoop(*serving_, *this, limit.cap, done), logException);
    // Connections outlive a listener that failed for good, so the threads run until the process ends.
    auto run = [](asio::io_context& ioc) {
        std::thread([&ioc] {
            auto guard = asio::make_work_guard(ioc);
            ioc.run();
        }).detach();
    };
    for (auto& ioc : serving_->contexts) run(*ioc);
    return ended.get();
}

}  // namespace tallyboard::httpapi
