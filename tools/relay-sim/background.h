// SPDX-License-Identifier: MIT
#pragma once
// --background, and how a run that cannot start says why.

#include <optional>
#include <string>

namespace relaysim {

extern int g_startPipe;

void tellStarter(char what, const std::string &message = {});
int fail(const std::string &message);
std::optional<int> detach();

} // namespace relaysim
