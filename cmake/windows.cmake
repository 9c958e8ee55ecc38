# The Windows build's libraries (cmake/mingw-w64.cmake is its toolchain).
# Debian has no MinGW builds of Boost's compiled parts, toml++ or libcurl:
# Boost and toml++ are used from their Linux headers (the toolchain's include
# folder holds only links to them), Boost.JSON and Boost.URL are compiled here
# from their src.hpp, under the names the Linux build's targets have.
include_guard(GLOBAL)

# Asio on Windows sockets.
add_library(Boost::boost INTERFACE IMPORTED)
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)

foreach(part json url)
  set(source "${CMAKE_BINARY_DIR}/generated/boost_${part}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "#include <boost/${part}/src.hpp>\n")
  add_library(kiv_boost_${part} STATIC "${source}")
  target_link_libraries(kiv_boost_${part} PUBLIC Boost::boost)
  add_library(Boost::${part} ALIAS kiv_boost_${part})
endforeach()

add_library(PkgConfig::TOMLPLUSPLUS INTERFACE IMPORTED)
