#ifndef VARELON_FRAMEMEMORY_H
#define VARELON_FRAMEMEMORY_H

// Keeps the memory of frames on the heap from one frame to the next. Every frame
// allocates and frees blocks of megabytes (its payload, the decoded image, the scaled
// picture). With the C library's defaults such blocks get mappings of their own, or
// the heap is trimmed back below them, and each frame then faults its pages in afresh:
// a 720p YUYV stream cost about 260 page faults per frame, a third of the station's CPU.
// Called once, at the start of the program, before frames come.
void keep_frame_memory();

#endif // VARELON_FRAMEMEMORY_H
