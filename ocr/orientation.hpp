// The orientation a JPEG's EXIF data asks for.
//
// Cameras store a portrait photo sideways and record in the EXIF "Orientation" tag how to turn it
// for display; text in an unturned picture lies on its side and is not recognised.
#pragma once

#include <string_view>

namespace tavlen {

// The EXIF orientation value (1 to 8) of a JPEG file's bytes; 1, upright, when the bytes are not a
// JPEG, carry no EXIF block or no valid Orientation tag. Reads only within the bytes given.
int jpeg_exif_orientation(std::string_view jpeg);

}  // namespace tavlen
