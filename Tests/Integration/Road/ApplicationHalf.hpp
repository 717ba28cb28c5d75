#pragma once

namespace tovek::road {

// The application half's whole run (see ApplicationHalf.cpp); its exit status.
int runApplicationHalf();

}  // namespace tovek::road
