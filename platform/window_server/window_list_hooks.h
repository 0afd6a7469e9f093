// Hooks of the window list that Core Graphics does not have, for tests.
#pragma once

// Lets go of the answer kept for handing out again, so that a test can
// count the objects an answer holds.
void windowListForgetAnswer();
