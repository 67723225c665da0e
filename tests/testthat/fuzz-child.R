# Seeded random calls of every entry that takes R objects, run in a child R
# process by test-fuzz.R. Each call must return or raise an R error; a crash
# ends this process, and the parent sees it.
args <- commandArgs(TRUE)
seed <- as.integer(args[1])
rounds <- as.integer(args[2])
suppressPackageStartupMessages(library(Brolvane))
ns <- asNamespace("Brolvane")
set.seed(seed)

specials <- c(NA, NaN, Inf, -Inf, -0, 0, 1, -1, 1e308, 5e-324, 2.5)

randomValues <- function(len, type) {
  switch(type,
    double = sample(c(specials, rnorm(8)), len, replace = TRUE),
    integer = sample(c(NA, -2L, -1L, 0L, 1L, 2L, 3L, .Machine$integer.max), len, replace = TRUE),
    logical = sample(c(NA, TRUE, FALSE), len, replace = TRUE),
    character = sample(c(NA, "1", "a", ""), len, replace = TRUE),
    list = as.list(sample(specials, len, replace = TRUE))
  )
}

randomObject <- function() {
  type <- sample(c("double", "double", "integer", "logical", "character", "list", "NULL"), 1)
  if (type == "NULL") return(NULL)
  shape <- sample(c("vector", "matrix", "matrix", "array1", "array3"), 1)
  len <- sample(c(0, 1, 2, 3, 5, 12, 60, sample(1e5, 1)), 1)
  v <- randomValues(len, type)
  switch(shape,
    vector = v,
    matrix = {
      nr <- sample(c(0, 1, 2, 3, 4, 10, 40), 1)
      nc <- sample(c(0, 1, 2, 3, 5, 334), 1)
      matrix(randomValues(nr * nc, type), nr, nc)
    },
    array1 = array(v, length(v)),
    array3 = array(randomValues(12, type), c(2, 3, 2))
  )
}

smallInt <- function() {
  sample(list(NA_integer_, -1L, 0L, 1L, 2L, 3L, 5L, 10L, 40L, 334L,
              .Machine$integer.max, 2.5, "3", NULL, c(3L, 2L), integer()), 1)[[1]]
}

# The workspace in any state: unset, or set up for some small size.
shuffleWorkspace <- function() {
  switch(sample(3, 1),
    .C(ns$C_finalQRdecomp),
    .C(ns$C_initQRdecomp, sample(0:12, 1), sample(0:4, 1)),
    glmBiasRelease()
  )
}

calls <- list(
  getGlmBias = function() .Call(ns$C_getGlmBias, randomObject(), randomObject(), smallInt(), smallInt()),
  getGlmBiasSized = function() {
    n <- sample(0:12, 1); p <- sample(0:4, 1)
    .Call(ns$C_getGlmBias, matrix(randomValues(n * p, "double"), n, p),
          randomValues(n, "double"), n, p)
  },
  dupRowNumMat = function() .Call(ns$C_dupRowNumMat, randomObject(), randomObject()),
  dupRowNumMatDouble = function() {
    x <- randomObject()
    if (is.matrix(x)) storage.mode(x) <- "double"
    .Call(ns$C_dupRowNumMat, x, sample(list(NA, TRUE, FALSE, logical(), c(FALSE, TRUE)), 1)[[1]])
  },
  glmBias = function() glmBias(randomObject(), randomObject()),
  glmBiasMatrix = function() {
    n <- sample(0:12, 1); p <- sample(0:4, 1)
    glmBias(matrix(randomValues(n * p, "double"), n, p), randomValues(n, "double"))
  },
  duplicatedRows = function() duplicatedRows(randomObject(), randomObject()),
  uniqueRows = function() uniqueRows(randomObject(), sample(list(TRUE, FALSE, NA, 1), 1)[[1]]),
  getBias = function() {
    n <- sample(-1:12, 1); p <- sample(-1:4, 1)
    .C("getBias", n, p, double(max(n * p, 0)), randomValues(max(n, 0), "double"),
       double(max(p, 0)), NAOK = TRUE, PACKAGE = "Brolvane")
  },
  rawScans = function() {
    nr <- sample(0:30, 1); nc <- sample(0:4, 1)
    sym <- sample(c("duplicatedRowsNumericMatrix", "duplicatedRowsNumericMatrixFromLast"), 1)
    .C(sym, randomValues(nr * nc, "double"), nr, nc, out = integer(nr), NAOK = TRUE,
       PACKAGE = "Brolvane")
  }
)

errors <- 0L
for (i in seq_len(rounds)) {
  if (runif(1) < 0.2) try(shuffleWorkspace(), silent = TRUE)
  f <- calls[[sample(length(calls), 1)]]
  r <- tryCatch({ f(); NULL }, error = function(e) e)
  if (!is.null(r)) errors <- errors + 1L
}
glmBiasRelease()
cat(sprintf("fuzz done: %d calls, %d R errors\n", rounds, errors))
