# Our own targets build warning-clean with these; third-party headers come in as system includes.
function(tallowmere_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    target_compile_definitions(${target} PRIVATE
        QT_DEPRECATED_WARNINGS
        QT_DISABLE_DEPRECATED_BEFORE=0x050F00
        OPENSSL_API_COMPAT=30000
        OPENSSL_NO_DEPRECATED)
endfunction()
