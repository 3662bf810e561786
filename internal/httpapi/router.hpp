// The request router: exact and subtree patterns, path cleaning and its redirects.
// Handlers are plain functions from a request to a reply; the connection loop lives in server.cpp.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tallyboard::httpapi {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// A request as handlers see it.
struct Request {
    std::string_view method;  // as sent, case kept
    std::string path;         // percent-decoded
    std::string_view query;   // raw, without the "?"
    // Header lookup by name, case-insensitive; empty when absent.
    std::function<std::string_view(std::string_view)> header;
};

// Takes the connection over from the HTTP server: the server writes nothing more and
// hands the socket, with any bytes it had read past the request, to this function.
using Takeover = std::function<boost::asio::awaitable<void>(tcp::socket socket, std::string leftover)>;

// The moment a change's save has returned. Set once, from the saver's thread; a connection waits for
// it without holding its thread.
class Durable {
public:
    void Set();
    // Completes on the waiter's own executor once set.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this](auto handler) {
                // Counts as outstanding work, so a context that runs only this connection waits for it.
                auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                              boost::asio::execution::outstanding_work.tracked);
                auto held = std::make_shared<decltype(handler)>(std::move(handler));
                std::function<void()> resume = [ex, held] { boost::asio::post(ex, std::move(*held)); };
                std::unique_lock lock(mu_);
                if (!set_) {
                    resume_ = std::move(resume);
                    return;
                }
                lock.unlock();
                resume();
            },
            token);
    }
    // Blocks until set; for callers without a connection.
    void Wait();

private:
    std::mutex mu_;
    std::condition_variable setCv_;
    bool set_ = false;
    std::function<void()> resume_;  // the waiter's, posted to its executor once set
};

struct Reply {
    http::status status = http::status::ok;
    std::vector<std::pair<std::string_view, std::string>> headers;  // name, value
    // Owned bytes, or a view of bytes that live as long as the program (the built-in page files).
    std::variant<std::string, std::string_view> body;
    Takeover takeover;  // set only by a handler that upgrades the connection
    std::shared_ptr<Durable> durable;  // set by a change: the reply goes out only once it is set

    std::string_view Body() const {
        if (auto* s = std::get_if<std::string>(&body)) return *s;
        return std::get<std::string_view>(body);
    }
};

using Handler = std::function<Reply(const Request&)>;

// Decodes "%XX" escapes (and "+" as a blank in query components); false on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace);

// The plain error reply: text/plain, nosniff, the message and a line feed.
Reply ErrorReply(http::status status, std::string_view message);

class Mux {
public:
    // A pattern ending in "/" matches its whole subtree; any other only itself.
    void Handle(std::string pattern, Handler handler);
    // Routes one request. `target` is the request target as sent (origin form, absolute form or "*").
    Reply Serve(std::string_view method, std::string_view target,
                std::function<std::string_view(std::string_view)> header) const;

private:
    const Handler* match(const std::string& path) const;
    std::map<std::string, Handler, std::less<>> exact_;
    std::vector<std::pair<std::string, Handler>> subtrees_;  // longest first
};


}  // namespace tallyboard::httpapi
