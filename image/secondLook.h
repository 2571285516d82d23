#pragma once

#include <cstddef>

#include "MappedFiles.h"

// The one answer to "the files moved while a result was made from them: does it stand?", for
// every reader of a file and every sum over one. A change of a file's contents leaves the result
// without a state. A change of change times alone (a chmod, a link, a rename over the path, or a
// rewrite whose modification time was put back) is looked at again: every file's state is taken
// anew, the result is made once more, and it stands when the second agrees with the first and no
// file moved meanwhile; it then belongs to the files as they now are.
namespace second_look {

inline constexpr int kStands = -1;  // what fileToBlame returns when the result stands
// What `lookAgain` returns besides the index of a file that gave less than before (cut).
inline constexpr int kSame = -1;
inline constexpr int kDiffers = -2;

// `files`, in the order a change is blamed on them; `changeOf(file)` says what one went through
// (FileChange), `restamp(file)` takes its state anew, and `lookAgain()` makes the result again:
// kSame, kDiffers, or the index of the file that came up short. kStands, or the index of the
// file whose change leaves the result without a state: the first whose contents changed, else
// the one whose change time moved when the second look disagrees, else the first that moved
// again during it.
template <class File, std::size_t N, class ChangeOf, class Restamp, class LookAgain>
int fileToBlame(File* const (&files)[N], ChangeOf changeOf, Restamp restamp, LookAgain lookAgain) {
  int moved = kStands;
  for (std::size_t i = 0; i < N; ++i) {
    const FileChange change = changeOf(*files[i]);
    if (change == FileChange::ofContent) {
      return static_cast<int>(i);
    }
    if (change == FileChange::ofChangeTime && moved == kStands) {
      moved = static_cast<int>(i);
    }
  }
  if (moved == kStands) {
    return kStands;
  }
  for (File* file : files) {
    restamp(*file);
  }
  if (const int again = lookAgain(); again != kSame) {
    return again == kDiffers ? moved : again;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (changeOf(*files[i]) != FileChange::none) {
      return static_cast<int>(i);
    }
  }
  return kStands;
}

}  // namespace second_look
