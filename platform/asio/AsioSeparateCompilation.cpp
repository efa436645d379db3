// The one translation unit that compiles Boost.Asio (with its TLS support); every other file
// includes Asio's headers under BOOST_ASIO_SEPARATE_COMPILATION and links to this.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
