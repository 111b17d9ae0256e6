pkg_check_modules(CPP_HTTPLIB_BENCH REQUIRED IMPORTED_TARGET cpp-httplib)
# A plain program: one long download measured once says more than repeated iterations.
add_executable(update_bench ${CMAKE_CURRENT_LIST_DIR}/update_bench.cpp)
target_link_libraries(update_bench PRIVATE dorlix_update PkgConfig::CPP_HTTPLIB_BENCH)
