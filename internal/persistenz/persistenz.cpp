#include "internal/persistenz/persistenz.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/path.hpp"

namespace tallyboard::persistenz {

using json = nlohmann::ordered_json;

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

constexpr std::string_view keptName = "state-before-reset.json";

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The file that `path` names through any symbolic links: a save replaces the link's target, so that
// a state file linked onto other storage keeps being written there. A missing file is named as is.
Result<std::string> resolveLinks(std::string path) {
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char buf[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n < 0) return Fail(Error::System("readlink " + path, errno));
        std::string target(buf, static_cast<size_t>(n));
        path = target.starts_with('/') || path.find('/') == std::string::npos ? target : dirOf(path) + "/" + target;
    }
    return Fail(Error::System("open " + path, ELOOP));
}

// Removes what saves of `path` left behind when the process died during one: "<name>.tmp-XXXXXX".
void removeTemporaries(const std::string& path) {
    std::string prefix = path.substr(path.rfind('/') + 1) + ".tmp-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dirOf(path), ec)) {
        std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) std::filesystem::remove(entry.path(), ec);
    }
}

// Creates `path` and its missing parents, like `mkdir -p`, each new one with `mode`.
Result<void> mkdirAll(const std::string& path, mode_t mode) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Fail(Error::System("mkdir " + path, ENOTDIR));
    }
    size_t slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    if (slash != std::string::npos && slash > 0) {
        if (auto parent = mkdirAll(path.substr(0, slash), mode); !parent) return parent;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        // Lost a race with another creator, or "dir/." style paths: fine if it is a directory now.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Fail(Error::System("mkdir " + path, err));
    }
    return {};
}

Result<std::string> readFile(const std::string& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return Fail(Error::System("open " + path, errno));
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(Error::System("read " + path, errno));
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(Error::System("write " + path, errno));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Replaces the file at `path` (through links) by `text` atomically and durably: a temporary file beside
// it, flushed to disk, renamed over it, and the directory synced; a crash leaves the old or the new
// file, whole. An existing file keeps its permission bits; a new one gets newMode.
Result<void> writeDurably(const std::string& path, std::string_view text, mode_t newMode) {
    auto resolved = resolveLinks(path);
    if (!resolved) return Fail(resolved.error());
    const std::string& file = *resolved;
    std::string tmp = file + ".tmp-XXXXXX";
    Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};
    if (f.fd < 0) return Fail(Error::System("open " + path, errno));
    auto cleanup = [&](const Error& e) {
        ::unlink(tmp.c_str());
        return Fail(e);
    };
    struct stat old;
    mode_t mode = ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : newMode;
    if (::fchmod(f.fd, mode) != 0) return cleanup(Error::System("chmod " + tmp, errno));
    if (auto written = writeAll(f.fd, text, tmp); !written) return cleanup(written.error());
    if (::fsync(f.fd) != 0) return cleanup(Error::System("sync " + tmp, errno));
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return cleanup(Error::System("close " + tmp, errno));
    if (::rename(tmp.c_str(), file.c_str()) != 0) return cleanup(Error::System("rename " + tmp, errno));

    // The rename itself is durable only once the directory is synced.
    std::string dir = dirOf(file);
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0 || ::fsync(d.fd) != 0) return Fail(Error::System("sync " + dir, errno));
    return {};
}

// Keys match exactly first, otherwise without regard to letter case.
bool keyIs(const std::string& key, std::string_view name) {
    if (key.size() != name.size()) return false;
    for (size_t i = 0; i < key.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

std::string kindName(const json& v) {
    switch (v.type()) {
        case json::value_t::string: return "a string";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        case json::value_t::number_float: return "a number with a fraction or exponent";
        case json::value_t::binary: return "an integer beyond 64 bits";  // see domReader
        case json::value_t::number_unsigned:
            if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return "an integer beyond 64 bits";
            }
            return "a number";
        default: return "a number";
    }
}

// Builds the tree as the JSON reader's own builder does, with two differences: an integer too large
// for 64 bits, which the reader would turn into an inexact double, stands in the tree as a binary
// value (a kind JSON text never yields) so that the field it meets can name it; and a fault, a
// number beyond a double's range (1e400) included, ends the reading with its text instead of an
// exception.
class domReader {
public:
    explicit domReader(json& doc) : dom_(doc, false) {}
    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const std::string& text) {
        if (text.find_first_of(".eE") != std::string::npos) return dom_.number_float(v, text);
        json::binary_t integer;
        return dom_.binary(integer);
    }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return dom_.start_object(n); }
    bool key(std::string& k) { return dom_.key(k); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        std::string what = e.what();
        size_t tag = what.find("] ");
        error = tag == std::string::npos ? what : what.substr(tag + 2);
        return false;
    }

    std::string error;

private:
    nlohmann::detail::json_sax_dom_parser<json> dom_;
};

// A JSON integer that fits in 64 signed bits; null leaves the field as it is.
Result<void> readInt(const json& v, int64_t& field, const std::string& where) {
    if (v.is_null()) return {};
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        field = v.get<int64_t>();
        return {};
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        field = static_cast<int64_t>(v.get<uint64_t>());
        return {};
    }
    return Fail(Error(where + ": cannot read " + kindName(v) + " as a 64-bit integer"));
}

// Fills the fields named by `names` from `obj`'s members, in the order they stand in the file,
// so that of two keys for one field the later wins.
template <size_t N>
Result<void> readObject(const json& obj, const std::array<std::string_view, N>& names,
                        const std::function<Result<void>(size_t, const json&)>& fill) {
    for (const auto& [key, value] : obj.items()) {
        size_t field = N;
        for (size_t i = 0; i < N && field == N; i++) {
            if (key == names[i]) field = i;
        }
        for (size_t i = 0; i < N && field == N; i++) {
            if (keyIs(key, names[i])) field = i;
        }
        if (field == N) continue;  // unknown keys are skipped
        if (auto ok = fill(field, value); !ok) return ok;
    }
    return {};
}

Result<logik::Round> readRound(const json& v, const std::string& where) {
    logik::Round r;
    if (v.is_null()) return r;
    if (!v.is_object()) return Fail(Error(where + ": cannot read " + kindName(v) + " as a round object"));
    static constexpr std::array<std::string_view, 2> names{"Red", "Green"};
    auto ok = readObject(v, names, [&](size_t field, const json& value) {
        return readInt(value, field == 0 ? r.Red : r.Green, where + "." + std::string(names[field]));
    });
    if (!ok) return Fail(ok.error());
    return r;
}

}  // namespace

Result<Manager> NewManager(const std::string& dataDir) {
    auto fail = [&](const Error& cause) { return Fail(Error::Wrap("failed to create data directory " + dataDir, cause)); };
    if (dataDir.empty()) return fail(Error::System("mkdir " + dataDir, ENOENT));
    if (auto made = mkdirAll(dataDir, 0755); !made) return fail(made.error());
    Manager m;
    // One server per data directory: a second one would overwrite the first one's file unseen.
    // The lock is the kernel's, so it goes with the process however that ends.
    auto lock = std::make_shared<Fd>(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock->fd < 0 || ::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        Error cause = Error::System("lock " + dataDir, err);
        if (err == EWOULDBLOCK) return Fail(Error::Wrap("data directory " + dataDir + " is in use by another server", cause));
        return Fail(Error::Wrap("failed to lock data directory " + dataDir, cause));
    }
    m.lock = std::move(lock);
    m.stateFile = JoinPath(dataDir, "state.json");
    if (auto file = resolveLinks(m.stateFile)) removeTemporaries(*file);
    removeTemporaries(m.KeptFile());
    mode_t mask = ::umask(0);
    ::umask(mask);
    m.newFileMode = 0644 & ~mask;
    return m;
}

Result<std::optional<State>> Manager::Load() const {
    auto text = readFile(stateFile);
    if (!text) {
        if (text.error().Code() == std::errc::no_such_file_or_directory) return std::optional<State>();
        return Fail(Error::Wrap("failed to read state file", text.error()));
    }
    auto state = Unmarshal(*text);
    if (!state) return Fail(Error::Wrap("failed to parse state file", state.error()));
    return std::optional<State>(std::move(*state));
}

Result<void> Manager::Save(const State& state) const {
    if (auto written = writeDurably(stateFile, Marshal(state), newFileMode); !written) {
        return Fail(Error::Wrap("failed to write state file", written.error()));
    }
    return {};
}

Result<void> Manager::Keep(const State& replaced) const {
    if (auto written = writeDurably(KeptFile(), Marshal(replaced), newFileMode); !written) {
        return Fail(Error::Wrap("failed to keep the state before the reset", written.error()));
    }
    return {};
}

std::string Manager::KeptFile() const { return JoinPath(dirOf(stateFile), std::string(keptName)); }

std::string Marshal(const State& state) {
    json rounds = nullptr;
    if (state.Rounds) {
        rounds = json::array();
        for (const auto& r : *state.Rounds) rounds.push_back(json{{"Red", r.Red}, {"Green", r.Green}});
    }
    json doc = {{"current_round", state.CurrentRound},
                {"rounds", std::move(rounds)},
                {"red_score", state.RedScore},
                {"green_score", state.GreenScore}};
    return doc.dump(2);
}

Result<State> Unmarshal(std::string_view text) {
    // The JSON reader would skip a byte-order mark; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return Fail(Error("invalid character at offset 0: byte-order mark"));
    json doc;
    domReader reader(doc);
    if (!json::sax_parse(text, &reader)) return Fail(Error(reader.error));
    State s;
    if (doc.is_null()) return s;
    if (!doc.is_object()) return Fail(Error("cannot read " + kindName(doc) + " as the state object"));
    static constexpr std::array<std::string_view, 4> names{"current_round", "rounds", "red_score", "green_score"};
    auto ok = readObject(doc, names, [&](size_t field, const json& value) -> Result<void> {
        std::string where(names[field]);
        switch (field) {
            case 0: return readInt(value, s.CurrentRound, where);
            case 2: return readInt(value, s.RedScore, where);
            case 3: return readInt(value, s.GreenScore, where);
        }
        if (value.is_null()) {
            s.Rounds.reset();
            return {};
        }
        if (!value.is_array()) return Fail(Error(where + ": cannot read " + kindName(value) + " as a list of rounds"));
        std::vector<logik::Round> rounds;
        for (size_t i = 0; i < value.size(); i++) {
            auto r = readRound(value[i], where + "[" + std::to_string(i) + "]");
            if (!r) return Fail(r.error());
            rounds.push_back(*r);
        }
        s.Rounds = std::move(rounds);
        return {};
    });
    if (!ok) return Fail(ok.error());
    return s;
}

logik::Scoreboard StateToLogik(const State& state) {
    return logik::Scoreboard{state.CurrentRound, state.Rounds, state.RedScore, state.GreenScore};
}

State LogikToState(const logik::Scoreboard& sb) { return State{sb.CurrentRound, sb.Rounds, sb.RedScore, sb.GreenScore}; }

logik::SaveFunc NewSaveHook(const Manager& manager) {
    return [&manager](const logik::Scoreboard& sb, const logik::Scoreboard* replaced) -> Result<void> {
        if (replaced) {
            if (auto kept = manager.Keep(LogikToState(*replaced)); !kept) return kept;
        }
        return manager.Save(LogikToState(sb));
    };
}

}  // namespace tallyboard::persistenz
