#include "internal/logik/owner.hpp"

#include "internal/base/log.hpp"

namespace tallyboard::logik {

namespace {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds firstRetry = 100ms;
constexpr std::chrono::milliseconds lastRetry = 5s;

// The state in one line for the log: "round 3, rot 1, gruen 0, finished rounds 5:3 2:4".
std::string summary(const Scoreboard& sb) {
    std::string out = "round ";
    out.append(std::to_string(sb.CurrentRound)).append(", ").append(Rot).append(" ");
    out.append(std::to_string(sb.RedScore)).append(", ").append(Gruen).append(" ");
    out.append(std::to_string(sb.GreenScore)).append(", finished rounds");
    if (!sb.Rounds || sb.Rounds->empty()) return out.append(" none");
    for (const Round& r : *sb.Rounds) {
        out.append(" ").append(std::to_string(r.Red)).append(":").append(std::to_string(r.Green));
    }
    return out;
}

}  // namespace

Owner::Owner(Scoreboard sb, SaveFunc save, RenderFunc render)
    : save_(std::move(save)), render_(std::move(render)), sb_(std::move(sb)) {
    if (render_) latest_ = render_(sb_);
    snapshot_ = latest_;
    saverThread_ = std::thread([this] { saver(); });
}

Owner::~Owner() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    work_.notify_one();
    saverThread_.join();
}

void Owner::queue(DoneFunc done, std::unique_lock<std::mutex>& lock) {
    if (render_) latest_ = render_(sb_);
    queued_.push_back({latest_, std::move(done)});
    bool wake = queued_.size() == 1;  // otherwise the saver knows already
    lock.unlock();
    if (wake) work_.notify_one();
}

// The one writer of the state file. Each round takes every change queued so far and the state they
// led to, saves that once, publishes its document for readers, and then lets each change go on.
// A failed save leaves the state unsaved; it is tried again at once when a change comes, and
// otherwise after a pause that doubles from 100 ms up to 5 s.
void Owner::saver() {
    std::chrono::milliseconds pause = firstRetry;
    int failures = 0;
    std::unique_lock lock(mu_);
    for (;;) {
        if (queued_.empty() || stopped_) {
            if (stopping_) return;
            if (!unsaved_ || stopped_) {
                work_.wait(lock);
                continue;
            }
            if (work_.wait_until(lock, retryAt_) == std::cv_status::no_timeout || stopped_) continue;
        }
        saving_ = true;
        std::vector<queued> batch;
        batch.swap(queued_);
        Scoreboard state = sb_;
        std::optional<Scoreboard> replaced = std::move(replaced_);
        replaced_.reset();
        Document doc = latest_;
        lock.unlock();

        Result<void> saved = save_ ? save_(state, replaced ? &*replaced : nullptr) : Result<void>{};
        if (saved) {
            if (failures > 0) {
                Log("persist", "Saved again after " + std::to_string(failures) + " failed attempts");
            }
            failures = 0;
            pause = firstRetry;
        } else {
            Log("persist", "Save error: " + saved.error().Text());
            failures++;
        }
        // The changes of a failed save are answered all the same (below), so readers are shown them
        // too: a page that polls must not step back behind what was pushed to it.
        {
            std::lock_guard snapshotLock(snapshotMu_);
            snapshot_.swap(doc);  // the older document is let go below, outside the lock
        }
        doc.reset();
        for (auto& q : batch) {
            if (q.done) q.done(q.doc);
        }

        lock.lock();
        saving_ = false;
        unsaved_ = !saved;
        saved_.notify_all();
        if (!saved) {
            // A newer reset's copy, if one came meanwhile, is the one to keep.
            if (!replaced_) replaced_ = std::move(replaced);
            retryAt_ = std::chrono::steady_clock::now() + pause;
            pause = std::min(pause * 2, lastRetry);
        }
    }
}

Result<void> Owner::SaveForStop() {
    std::unique_lock lock(mu_);
    saved_.wait(lock, [this] { return !saving_; });  // if it fails, its changes are answered all the same
    if (!unsaved_) return {};
    stopped_ = true;
    Scoreboard state = sb_;
    std::optional<Scoreboard> replaced = std::move(replaced_);
    lock.unlock();
    Result<void> saved = save_ ? save_(state, replaced ? &*replaced : nullptr) : Result<void>{};
    if (saved) return {};
    return Fail(Error::Wrap("state not saved (" + summary(state) + ")", saved.error()));
}

}  // namespace tallyboard::logik
