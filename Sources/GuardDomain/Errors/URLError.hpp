#pragma once

// The URL loading error lives with the HTTP layer that throws it; the domain names it from here.
#include "Platform/Errors/URLError.hpp"
