// The one translation unit that compiles Boost.JSON for the fuzzers, with their coverage and sanitizers.
#include <boost/json/src.hpp>
