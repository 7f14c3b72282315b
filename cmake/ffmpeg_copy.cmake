# Copies Debian's four FFmpeg libraries into bin/ffmpeg/ as regular files
# (symlinks would count as reparse points and be refused by the loader).
set(QV_FFMPEG_LIBS libavutil.so.57 libswresample.so.4 libavcodec.so.59 libavformat.so.59)
set(qv_ffmpeg_outputs)
foreach(lib ${QV_FFMPEG_LIBS})
  find_file(QV_FFMPEG_${lib} ${lib} PATHS /usr/lib/x86_64-linux-gnu /usr/lib NO_DEFAULT_PATH)
  if(NOT QV_FFMPEG_${lib})
    message(FATAL_ERROR "FFmpeg library ${lib} not found (install the Debian FFmpeg packages)")
  endif()
  get_filename_component(real ${QV_FFMPEG_${lib}} REALPATH)
  set(out ${CMAKE_BINARY_DIR}/bin/ffmpeg/${lib})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/ffmpeg
    COMMAND ${CMAKE_COMMAND} -E copy ${real} ${out}
    DEPENDS ${real} VERBATIM)
  list(APPEND qv_ffmpeg_outputs ${out})
endforeach()
add_custom_target(ffmpeg_libs ALL DEPENDS ${qv_ffmpeg_outputs})
