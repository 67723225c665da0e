test_that("the row engine gives the right result under gctorture", {
  skip_if(nzchar(Sys.getenv("BROLVANE_SKIP_GCTORTURE")), "gctorture skipped by request")
  utf8 <- "caf\u00e9"
  inputs <- list(
    frame = data.frame(a = c(1, NA, 1, NaN, NaN), f = factor(c("u", "v", "u", "v", "v")),
                       s = c("x", NA, "x", "y", "y"), row.names = letters[1:5]),
    strings = data.frame(s = c(utf8, iconv(utf8, "UTF-8", "latin1"), "caf")),
    xd = rbind(c(1, NA), c(NaN, 2), c(1, NA), c(-0, 0), c(0, 0)),
    xi = matrix(c(1L, NA, 1L, 5L, 2L, 2L, 2L, 2L), 4),
    # rows set apart only in the 18th of 20 columns, and one repeat
    wide = cbind(matrix(1, 6, 17), c(1, 2, 3, 2, 1, 4), matrix(0, 6, 2)))
  f <- inputs$frame
  want <- list(
    frameDup = c(a = FALSE, b = FALSE, c = TRUE, d = FALSE, e = TRUE),
    frameLast = c(a = TRUE, b = FALSE, c = FALSE, d = TRUE, e = FALSE),
    frameGroups = structure(c(1L, 2L, 1L, 3L, 3L), n = 3L),
    frameFirst = 3L, frameUnique = f[c(1, 2, 4), ],
    mixedStrings = c(FALSE, TRUE, FALSE),
    sorted = c(1L, 2L, 1L, 3L, 3L),
    overBudget = c(TRUE, FALSE, FALSE, TRUE, FALSE),
    refused = "column 2 ('z') of 'x' is of type complex: the columns must be double, integer, logical, factor, character, Date or POSIXct vectors",
    packed = c(1L, 2L, 1L, 3L), direct = c(TRUE, FALSE, FALSE, FALSE),
    refined = structure(c(1L, 2L, 3L, 2L, 1L, 4L), n = 4L), refinedFirst = 2L,
    coded = c(2L, 3L, 2L, 1L, 1L), codedFrame = c(FALSE, FALSE, TRUE, FALSE, TRUE))

  expect_identical(underGctorture(inputs), want)
})
