# The language tests compare with the packaged tables of the checkout.
if(TARGET test_language_provider)
    target_compile_definitions(test_language_provider PRIVATE ZELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

# Tests that start the sing-box stand-in share its fixed local proxy port (127.0.0.1:2080) and the
# process name: they must not run at the same time. Every engine test takes this lock.
foreach(t test_proxy_connect test_vpn_provider_adoption)
    if(TEST ${t})
        set_tests_properties(${t} PROPERTIES RESOURCE_LOCK "singbox;zelvo_singbox_processes" TIMEOUT 600)
    endif()
endforeach()

# Sign-out with a tunnel up starts the sing-box stand-in: same lock as the engine tests.
if(TEST test_sign_out_tunnel)
    set_tests_properties(test_sign_out_tunnel PROPERTIES RESOURCE_LOCK "zelvo_singbox_processes;singbox" LABELS singbox)
endif()
