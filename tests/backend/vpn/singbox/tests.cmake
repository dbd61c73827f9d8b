# The golden configurations are read from the source tree.
target_compile_definitions(test_singbox_config PRIVATE
    ZELVO_SINGBOX_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
