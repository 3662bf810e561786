// The entry: options, start-up in its fixed order, then wait for SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <thread>
#include <vector>

#include "cmd/tallyboard/options.hpp"
#include "internal/base/log.hpp"
#include "internal/httpapi/httpapi.hpp"
#include "internal/logik/owner.hpp"
#include "internal/mdns/mdns.hpp"
#include "internal/persistenz/persistenz.hpp"
#include "internal/usb/usb.hpp"

using namespace tallyboard;

namespace {

// Thousands of pages and clients may connect at once; let the process use every descriptor it may.
void raiseOpenFileLimit() {
    rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Every thread started from here on inherits these blocked; only the wait below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ParseResult parsed = ParseOptions(std::vector<std::string>(argv, argv + argc));
    if (parsed.exit) {
        LogRaw(parsed.output);
        return parsed.exitCode;
    }
    const Options& opt = parsed.options;
    raiseOpenFileLimit();
    // A peer that goes away must not end the process on a write.
    ::signal(SIGPIPE, SIG_IGN);

    logik::Scoreboard fresh = logik::NewScoreboard();

    auto manager = persistenz::NewManager(opt.dataDir);
    if (!manager) {
        Log("init", "Failed to create persist manager: " + manager.error().Text());
        return 1;
    }
    auto loaded = manager->Load();
    if (!loaded) {
        Log("init", "Failed to load state: " + loaded.error().Text());
        return 1;
    }
    if (*loaded) {
        fresh = persistenz::StateToLogik(**loaded);
        Log("init", "Loaded state from " + opt.dataDir + " (round " + std::to_string(fresh.CurrentRound) + ")");
    }

    std::vector<std::function<void()>> stops;  // run in reverse order at shutdown

    auto announcement = mdns::NewServer(opt.instance, opt.port);
    if (!announcement) {
        Log("init", "mDNS warning: " + announcement.error().Text());
    } else {
        if (const auto& waiting = (*announcement)->Waiting()) Log("init", "mDNS warning: " + waiting->Text());
        stops.push_back([&announcement] { (*announcement)->Stop(); });
    }

    // Every change, from the API or the keypad, goes through the owner's one pipeline to this hook.
    logik::Owner sb(std::move(fresh), persistenz::NewSaveHook(*manager), httpapi::RenderState);

    auto server = httpapi::NewServer(opt.bindAddr + ":" + std::to_string(opt.port), sb);
    server->SetupFrontend();
    std::thread([&server] {
        Error err = server->ListenAndServe();
        Log("httpapi", "Server error: " + err.Text());
    }).detach();

    if (opt.useUSB) {
        auto keyboard = usb::OpenFirstKeyboard();
        if (!keyboard) {
            Log("usb", "Warning: " + keyboard.error().Text());
            // A keypad is often plugged in later; the loop waits for one.
            keyboard = usb::NewUnpluggedKeyboard();
        }
        if (keyboard) {
            std::shared_ptr<usb::Keyboard> kb = *keyboard;
            stops.push_back([kb] { (void)kb->Close(); });
            std::thread([kb, &sb] { usb::KeyboardLoop(*kb, sb); }).detach();
        }
    }

    // A signal that came during start-up ends the process the default way, as if never blocked.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM)) pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    int sig = 0;
    sigwait(&signals, &sig);

    LogRaw("\n[shutdown] Interrupted, exiting...\n");
    for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
    // Changes answered while the disk failed are in memory only: one last try, and a failed stop if
    // they are lost, so that the service manager shows it.
    if (auto saved = sb.SaveForStop(); !saved) {
        Log("persist", "Final save failed, " + saved.error().Text());
        std::_Exit(1);
    }
    std::_Exit(0);
}
