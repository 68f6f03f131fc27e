// The review (Alt-R): the lines that scrolled off the terminal window, and
// the screen under them, paged through and searched over the screen, which
// comes back exactly as it was. What arrives meanwhile is shown into the
// screen set aside, unseen until the review ends, so nothing is lost.
#pragma once

void review_screen();
