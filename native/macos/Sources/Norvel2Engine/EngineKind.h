#pragma once

namespace norvel2 {

// The speech engines the registry drives. The inference service maps the wire value of a
// model request onto it, so nothing below the service compares engine names as text.
enum class EngineKind { whisperCpp, sibilo, parakeet };

}  // namespace norvel2
