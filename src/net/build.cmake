# Boost.Asio and Beast are header-only (libboost1.81-dev). Only server.cpp and
# websocket.cpp include them: one Beast translation unit costs ~35 s to compile.
find_package(Boost 1.81 REQUIRED)
target_link_libraries(zar_net PRIVATE Boost::headers Threads::Threads)
target_compile_definitions(zar_net PRIVATE BOOST_ASIO_NO_DEPRECATED)
