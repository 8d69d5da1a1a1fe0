// The images that scarread and simplux make in memory follow the PNG
// standard's chunk-order rules (see suite_images_test.cpp).
#include <gtest/gtest.h>

#include "chunk_order.h"
#include "scarread.h"
#include "simplux.h"

namespace {

std::string joined(const std::vector<std::string> &lines)
{
   std::string s;
   for (const std::string &l : lines)
      s += (s.empty() ? "" : "; ") + l;
   return s;
}

} // namespace

// The images scarread and simplux make in memory.
TEST(SuiteImages, BuiltInImagesFollowTheChunkOrder)
{
   for (const named_png &n : builtin_images())
   {
      SCOPED_TRACE("scarread " + n.name);
      EXPECT_EQ(joined(chunk_order_problems(bytes(n.png.begin(), n.png.end()))), "");
   }
   for (const image_plan &plan : test_images(true))
   {
      source_image img;
      std::string error;
      SCOPED_TRACE("simplux " + describe(plan));
      ASSERT_TRUE(make_image(plan, &img, &error)) << error;
      EXPECT_EQ(joined(chunk_order_problems(bytes(img.png.begin(), img.png.end()))), "");
   }
}
