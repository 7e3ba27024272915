// The compiled parts of Asio, Asio's TLS layer and Beast, built once for the whole program
// (the headers are used with BOOST_*_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
