// The save hook's type: called with the scoreboard after every change.
#pragma once

#include <functional>

#include "internal/base/error.hpp"
#include "internal/logik/logik.hpp"

namespace tallyboard::httpapi {

using SaveFunc = std::function<Result<void>(const logik::Scoreboard&)>;

}  // namespace tallyboard::httpapi
