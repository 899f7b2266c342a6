// Boost.JSON, compiled once for the header-only build.
#include <boost/json/src.hpp>
