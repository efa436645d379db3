// The one translation unit that compiles Boost.Beast; every other file includes Beast's headers
// under BOOST_BEAST_SEPARATE_COMPILATION and links to this.
#include <boost/beast/src.hpp>
