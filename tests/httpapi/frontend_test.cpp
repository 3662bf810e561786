// The page files as clients get them through the router: which file, which type, byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/httpapi/frontend.hpp"

namespace tallyboard::httpapi {
namespace {

// The page files in the source tree, which the build embeds.
std::string sourceFile(const std::string& name) {
    std::ifstream in(std::string(TB_STATIC_DIR) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string header(const Reply& r, std::string_view field) {
    for (const auto& [name, value] : r.headers) {
        if (name == field) return value;
    }
    return "<absent>";
}

class FrontendTest : public testing::Test {
protected:
    FrontendTest() { SetupFrontend(mux_); }
    Reply get(std::string_view method, std::string_view target) const {
        return mux_.Serve(method, target, [](std::string_view) { return std::string_view(); });
    }
    Mux mux_;
};

TEST_F(FrontendTest, EachPathGetsItsFileTypeAndNoCache) {
    const std::string html = "text/html; charset=utf-8";
    struct Case {
        std::string_view method, target, file, type;
    };
    const Case cases[] = {
        {"GET", "/", "index.html", html},
        {"GET", "/index.html", "index.html", html},
        {"GET", "/style.css", "style.css", "text/css; charset=utf-8"},
        {"GET", "/app.js", "app.js", "text/javascript; charset=utf-8"},
        {"GET", "/app.js?v=2&x", "app.js", "text/javascript; charset=utf-8"},
        // Unknown paths get the page, never 404.
        {"GET", "/scores", "index.html", html},
        {"GET", "/static/app.js", "index.html", html},
        {"GET", "/APP.JS", "index.html", html},
        {"GET", "/index.html/", "index.html", html},
        {"GET", "/ws/", "index.html", html},
        {"GET", "/%61pp.js", "app.js", "text/javascript; charset=utf-8"},  // the decoded path counts
        // A page loaded below the root asks for its files there; it gets the page back.
        {"GET", "/a/style.css", "index.html", html},
        {"GET", "/a/app.js", "index.html", html},
        // Every method is answered like GET; the connection loop drops the body for HEAD.
        {"POST", "/", "index.html", html},
        {"PUT", "/style.css", "style.css", "text/css; charset=utf-8"},
        {"DELETE", "/", "index.html", html},
        {"HEAD", "/app.js", "app.js", "text/javascript; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        Reply r = get(c.method, c.target);
        EXPECT_EQ(r.status, http::status::ok);
        EXPECT_EQ(header(r, "Content-Type"), c.type);
        EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
        EXPECT_EQ(r.headers.size(), 2u);
        EXPECT_TRUE(r.Body() == sourceFile(std::string(c.file))) << "body differs from " << c.file;
    }
}

// The bytes come from memory that lives with the program: every request gets a view of the same bytes.
TEST_F(FrontendTest, BodyIsAViewOfTheBuiltInBytes) {
    Reply a = get("GET", "/app.js");
    Reply b = get("GET", "/app.js");
    ASSERT_TRUE(std::holds_alternative<std::string_view>(a.body));
    EXPECT_EQ(a.Body().data(), b.Body().data());
}

}  // namespace
}  // namespace tallyboard::httpapi
