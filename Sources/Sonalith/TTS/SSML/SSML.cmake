# SSML elements and say-as readings, part of sonalith_tts.
target_sources(sonalith_tts PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/SayAsInterpreter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SpellOutFormatter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SSMLProcessor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SSMLTagParser.cpp
)
