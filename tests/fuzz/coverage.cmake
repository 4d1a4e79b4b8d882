# Included after project() in the fuzz build: every target reports its edges
# and comparisons to the coverage bridge. Kept out of CMAKE_CXX_FLAGS so that
# the compiler checks, which link without the bridge, still pass.
add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
add_library(korvo_coverage_stub STATIC ${CMAKE_CURRENT_LIST_DIR}/coverage_stub.cpp)
link_libraries(korvo_coverage_stub)
