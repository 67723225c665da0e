library(testthat)
library(Brolvane)

test_check("Brolvane")
