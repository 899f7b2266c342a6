// The compiled parts of Boost.Asio (with its TLS layer) and Boost.Beast,
// built once here instead of inline in every file that includes them. Every
// target that includes either library gets the matching
// BOOST_*_SEPARATE_COMPILATION definitions from the vantorell_asio library.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
