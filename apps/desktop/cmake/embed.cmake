# vx_desktop_embed(TARGET FILE FUNCTION)
# Compiles the bytes of FILE into TARGET as `std::string_view vx::desktop::FUNCTION()`.
function(vx_desktop_embed target file function)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${function}.cpp)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_file.cmake)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${output} -DNAMESPACE=vx::desktop
            -DFUNCTION=${function} -P ${script}
    DEPENDS ${file} ${script}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
