# The key-coverage test reads the source tree and the packaged tables from the checkout.
if(TARGET test_translation_tables)
    target_compile_definitions(test_translation_tables PRIVATE ZELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
