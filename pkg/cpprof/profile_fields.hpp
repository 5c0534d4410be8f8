/*
 * Gives encoder and decoder the same wire numbers, in one nested namespace per message so that
 * names such as kId can repeat.
 */
#pragma once
// Field numbers of the profile.proto messages.

namespace ombrix::cpprof::field {

namespace profile {
// The decoder treats kDropFrames to kDocUrl as a closed range, so a number above 15 is skipped
// until that test is widened.
inline constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5,
                     kStringTable = 6, kDropFrames = 7, kKeepFrames = 8, kTimeNanos = 9,
                     kDurationNanos = 10, kPeriodType = 11, kPeriod = 12, kComment = 13,
                     kDefaultSampleType = 14, kDocUrl = 15;
}
namespace value_type {
inline constexpr int kType = 1, kUnit = 2;
}
namespace sample {
inline constexpr int kLocationId = 1, kValue = 2, kLabel = 3;
}
namespace label {
inline constexpr int kKey = 1, kStr = 2, kNum = 3, kNumUnit = 4;
}
namespace mapping {
// A field key is the number times 8 plus the wire type, so kHasFunctions as a varint is 7 * 8 + 0
// = 0x38.
inline constexpr int kId = 1, kMemoryStart = 2, kMemoryLimit = 3, kFileOffset = 4, kFilename = 5,
                     kBuildId = 6, kHasFunctions = 7, kHasFilenames = 8, kHasLineNumbers = 9,
                     kHasInlineFrames = 10;
}
namespace location {
inline constexpr int kId = 1, kMappingId = 2, kAddress = 3, kLine = 4, kIsFolded = 5;
}
namespace line {
inline constexpr int kFunctionId = 1, kLine = 2, kColumn = 3;
}
namespace function {
inline constexpr int kId = 1, kName = 2, kSystemName = 3, kFilename = 4, kStartLine = 5;
}

}  // namespace ombrix::cpprof::field
