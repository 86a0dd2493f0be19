// Boost.URL is shipped as headers with its sources; this builds them once for the console's
// form reading.
#include <boost/url/src.hpp>
