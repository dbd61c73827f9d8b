# The golden configurations are read from the source tree.
target_compile_definitions(test_singbox_config PRIVATE
    ZELVO_SINGBOX_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")

# Tests that start sing-box stand-ins: the supervisor probes and kills by image name, so these do
# not run at the same time as each other.
foreach(t test_singbox_supervisor test_singbox_standin test_singbox_config_acceptance)
    if(TEST ${t})
        set_tests_properties(${t} PROPERTIES RESOURCE_LOCK zelvo_singbox_processes LABELS singbox)
    endif()
endforeach()
