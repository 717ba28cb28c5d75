#pragma once

namespace tovek::road {

// The controller's application half (see ControllerHalf.cpp); its exit status.
int runControllerHalf();

}  // namespace tovek::road
