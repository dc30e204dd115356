#pragma once

#include <map>
#include <string>

#include "orvanta/platform/data/Value.h"

namespace AmbrelPlugins {

// How the host renders files before a task: keys to numbers, arrays of
// numbers or nested settings.
using AXProcessSettingsKey = std::string;
using AXProcessSettings = std::map<AXProcessSettingsKey, OrvantaPlatform::Value>;

inline constexpr const char AXSupportedFileFormatsKey[] = "AXSupportedFileFormats";
inline constexpr const char AXProcessFileFormatKey[] = "AXProcessFileFormat";
inline constexpr const char AXProcessJpegQualityKey[] = "AXProcessJpegQuality";
inline constexpr const char AXProcessIncludeAnnotationsKey[] = "AXProcessIncludeAnnotations";
inline constexpr const char AXProcessIncludeKeywordsMetadataKey[] =
    "AXProcessIncludeKeywordsMetadata";
inline constexpr const char AXProcessScaleMethodKey[] = "AXProcessScaleMethod";
inline constexpr const char AXProcessLongEdgeScaleKey[] = "AXProcessLongEdgeScale";
inline constexpr const char AXProcessFixedScaleKey[] = "AXProcessFixedScale";

// Values of AXProcessFileFormatKey and AXSupportedFileFormatsKey.
inline constexpr unsigned AXFileFormatJPEG = 1;
// Values of AXProcessScaleMethodKey.
inline constexpr unsigned AXScaleMethodOriginalSize = 0;

// processingSettingsVisibilityForAction: one bit per setting the host shows.
inline constexpr unsigned long AXProcessSettingsVisibilityAll = ~0UL;

}  // namespace AmbrelPlugins
