// The scoreboard's owner and its one change pipeline. A change is applied under the owner's lock,
// together with the reading of its result and the making of its state document; one saver thread
// then writes the newest state once for every change queued behind the save in progress (group
// commit), and only after that save returned does each change get its reply and its push, in the
// order of the changes. Readers take the last snapshot whose save returned, without the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/logik/logik.hpp"

namespace tallyboard::logik {

// The save hook: writes the scoreboard durably. `replaced`, when given, is the state that a reset
// threw away; it is kept in a copy before the state itself is written.
using SaveFunc = std::function<Result<void>(const Scoreboard& sb, const Scoreboard* replaced)>;

// One serialised state document, shared by everyone who sends or serves it; never changed once made.
using Document = std::shared_ptr<const std::string>;
using RenderFunc = std::function<Document(const Scoreboard&)>;
// Runs on the saver thread once the save that holds the change has returned.
using DoneFunc = std::function<void(const Document&)>;

class Owner {
public:
    // Without a save hook changes stay in memory; render makes the document of a state (without it,
    // documents are empty).
    Owner(Scoreboard sb, SaveFunc save, RenderFunc render);
    // Saves what is queued, then stops the saver.
    ~Owner();
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    // Applies `apply` under the lock and returns what it returns, read right after the change.
    // `done` gets the change's document after the save that holds the change returned, whether
    // that save succeeded or not. A change that throws the game away keeps the state it replaces.
    template <class F>
    auto Change(F&& apply, DoneFunc done, bool throwsGameAway = false) {
        std::unique_lock lock(mu_);
        if (throwsGameAway) replaced_ = sb_;
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Scoreboard&>>) {
            apply(sb_);
            queue(std::move(done), lock);
        } else {
            auto result = apply(sb_);
            queue(std::move(done), lock);
            return result;
        }
    }

    // The document of the newest state whose save returned. Never waits for the scoreboard's lock or
    // the disk: its own lock is held only to copy the pointer.
    Document Snapshot() const {
        std::lock_guard lock(snapshotMu_);
        return snapshot_;
    }

private:
    struct queued {
        Document doc;
        DoneFunc done;
    };
    void queue(DoneFunc done, std::unique_lock<std::mutex>& lock);
    void saver();

    const SaveFunc save_;
    const RenderFunc render_;
    mutable std::mutex snapshotMu_;
    Document snapshot_;

    std::mutex mu_;  // guards everything below
    std::condition_variable work_;
    Scoreboard sb_;
    Document latest_;                     // the document of sb_ as it is now
    std::optional<Scoreboard> replaced_;  // what the last reset threw away, until a save has kept it
    std::vector<queued> queued_;          // changes applied since the save in progress began
    bool unsaved_ = false;                // the last save failed: retry at retryAt_
    std::chrono::steady_clock::time_point retryAt_;
    bool stopping_ = false;

    std::thread saverThread_;  // last: starts once everything above is set
};

}  // namespace tallyboard::logik
