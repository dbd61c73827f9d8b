# The language tests compare with the packaged tables of the checkout.
if(TARGET test_language_provider)
    target_compile_definitions(test_language_provider PRIVATE ZELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
