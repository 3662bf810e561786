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
    // that save succeeded or not. A change that throws the game away keeps the state it replaces,
    // unless that is a game not yet begun: a second reset in a row must not lose the copy of the first.
    template <class F>
    auto Change(F&& apply, DoneFunc done, bool throwsGameAway = false) {
        std::unique_lock lock(mu_);
        if (throwsGameAway && begun(sb_)) replaced_ = sb_;
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Scoreboard&>>) {
            apply(sb_);
            queue(std::move(done), lock);
        } else {
            auto result = apply(sb_);
            queue(std::move(done), lock);
            return result;
        }
    }

    // For a stop: waits for a save in progress, if any; then, if the last save failed, so that answered
    // changes are held in memory only, tries once more and says what is not on disk if that fails too.
    // With nothing pending it returns at once. The saver makes no attempt of its own after a retry here.
    Result<void> SaveForStop();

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
    // Anything scored or finished: more than round 1 at 0:0 with no finished rounds.
    static bool begun(const Scoreboard& sb) {
        return sb.CurrentRound != 1 || sb.RedScore != 0 || sb.GreenScore != 0 || (sb.Rounds && !sb.Rounds->empty());
    }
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
    bool saving_ = false;                 // a save is in progress; saved_ tells when it returned
    std::condition_variable saved_;
    bool stopped_ = false;                // SaveForStop made the last attempt: the saver makes none
    bool stopping_ = false;

    std::thread saverThread_;  // last: starts once everything above is set
};

}  // namespace tallyboard::logik
