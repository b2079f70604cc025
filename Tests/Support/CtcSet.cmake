# sonalith_testsupport_ctc: tiny CTC model bundles of context biasing whose log-probabilities are
# known in advance.
add_library(sonalith_testsupport_ctc STATIC ${CMAKE_CURRENT_SOURCE_DIR}/CtcModelSet.cpp)
target_include_directories(sonalith_testsupport_ctc PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
target_link_libraries(sonalith_testsupport_ctc PUBLIC sonalith_testsupport_models PRIVATE nlohmann_json::nlohmann_json)
