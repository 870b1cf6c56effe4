# Service hosts are deployment settings fixed at build time. The maker's services default to placeholders
# under the reserved .invalid domain; tests point everything at their own loopback servers.
include_guard(GLOBAL)
set(VELNOR_MODEL_BASE_URL "https://models.velnor.invalid/models/parakeet-tdt-v3-int8"
    CACHE STRING "Maker's speech-model host and path")
set(VELNOR_MODEL_HUB_URL "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/main"
    CACHE STRING "Public model hub repository of the int8 ONNX export")
set(VELNOR_CLEANUP_BUNDLE_URL "https://models.velnor.invalid/models/pumice-4.tgz"
    CACHE STRING "Cleanup-model bundle archive")
set(VELNOR_UPDATE_ENDPOINT "https://releases.velnor.invalid/releases/latest.json"
    CACHE STRING "Update manifest")
set(VELNOR_UPDATE_PUBKEY "" CACHE STRING "minisign public key (base64) for update signatures")
set(VELNOR_ASSISTANT_URL "wss://assistant.velnor.invalid/" CACHE STRING "Assistant service WebSocket")
set(VELNOR_EVENTS_URL "https://assistant.velnor.invalid/event" CACHE STRING "Usage-event endpoint")
set(VELNOR_ASSISTANT_TOKEN "" CACHE STRING "The program's credential in the assistant service's \"auth\" message")
# The assistant mode: built either way; with it off, nothing reaches it (no combo, no controls).
option(VELNOR_ASSISTANT "Turn the assistant mode on" OFF)
if(VELNOR_ASSISTANT)
  set(VELNOR_ASSISTANT_ENABLED true)
else()
  set(VELNOR_ASSISTANT_ENABLED false)
endif()

set(VELNOR_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/deployment.hpp.in" "${VELNOR_GENERATED_DIR}/deployment.hpp" @ONLY)
