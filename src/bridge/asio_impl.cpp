// Asio, its SSL part and Beast compiled once for the whole program (Boost.URL is a library of its own).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
