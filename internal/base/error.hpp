// Error values shared by every module: a text that reads "context: cause".
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace tallyboard {

class Error {
public:
    explicit Error(std::string text, std::error_code code = {}) : text_(std::move(text)), code_(code) {}

    // An error from the system, as "op: reason" (for example "open data/state.json: No such file or directory").
    static Error System(const std::string& op, int err) {
        std::error_code code(err, std::generic_category());
        return Error(op + ": " + code.message(), code);
    }

    // A new error whose text is the context, a colon, a blank and the cause's text; the cause's code is kept.
    static Error Wrap(const std::string& context, const Error& cause) {
        return Error(context + ": " + cause.text_, cause.code_);
    }

    const std::string& Text() const { return text_; }
    // The system error at the root of the chain, if there was one.
    std::error_code Code() const { return code_; }

private:
    std::string text_;
    std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;

// The error of a Result, for use in `return Fail(...)`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tallyboard
