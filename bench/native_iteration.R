# The fitter on the model matrix (biasReducedFit(X, y, family), on the rows)
# against fastglm's Firth fit and glm.fit() by maximum likelihood, with
# times and memory; and glm() through the formula at the sizes of clinical
# studies against logistf (pl = FALSE). Run from the repository root with
# the package and the peers (Config/Needs/bench) installed:
#   Rscript bench/native_iteration.R
library(Brolvane)
library(bench)
library(fastglm)
library(logistf)

source("bench/shapes.R")
poissonMatrix <- function(n, p) {
  set.seed(n + p + 1)
  X <- cbind(1, matrix(runif(n * (p - 1)), n))
  y <- rpois(n, exp(0.3 + drop(X[, -1] %*% rep(c(0.4, -0.2), length.out = p - 1))))
  list(X = X, y = y, family = poisson(), name = sprintf("Poisson %g x %d", n, p))
}
asMatrix <- function(cs) {
  d <- cs$data
  list(X = cbind(1, as.matrix(d[, -ncol(d)])), y = d$y, family = cs$family, name = cs$name)
}
# alternating rounds on a shared machine: the median of the rounds' medians
# (and the allocations of the last round). The expressions run in turn
# within a round, the first one on a cold start: every other round takes
# them in reverse order.
rounds <- 5L
roundsMark <- function(..., iterations) {
  exprs <- as.list(substitute(list(...)))[-1L]
  env <- parent.frame()
  ms <- lapply(seq_len(rounds), function(r) {
    ord <- if (r %% 2L) seq_along(exprs) else rev(seq_along(exprs))
    m <- eval(as.call(c(list(quote(bench::mark)), exprs[ord], check = FALSE,
                        min_iterations = iterations, max_iterations = 10 * iterations,
                        time_unit = "ms", filter_gc = FALSE)), env)
    m[order(ord), ]
  })
  m <- ms[[rounds]]
  m$median <- apply(sapply(ms, function(x) as.numeric(x$median)), 1, median)
  m
}
rows <- list()
for (cs in list(asMatrix(logistic(200, 5)), asMatrix(logistic(500, 5)), asMatrix(logistic(1e5, 20)),
                asMatrix(logistic(2e5, 50)), poissonMatrix(1e4, 10))) {
  X <- cs$X
  y <- cs$y
  fam <- cs$family
  ours <- biasReducedFit(X, y, family = fam, control = list(collapse = FALSE))
  peer <- fastglm(X, y, family = fam, firth = TRUE)
  err <- max(abs(ours$coefficients - coef(peer)))
  m <- roundsMark(
    ours = biasReducedFit(X, y, family = fam, control = list(collapse = FALSE)),
    fastglm = fastglm(X, y, family = fam, firth = TRUE),
    glm.fit = glm.fit(X, y, family = fam), iterations = 3)
  t <- setNames(as.numeric(m$median), c("ours", "fastglm", "glm.fit"))
  mem <- setNames(as.numeric(m$mem_alloc), c("ours", "fastglm", "glm.fit"))
  rows[[cs$name]] <- data.frame(
    shape = cs$name, ours_ms = signif(t["ours"], 3), fastglm_vs_ours = round(t["fastglm"] / t["ours"], 2),
    ours_vs_glm.fit = round(t["ours"] / t["glm.fit"], 2),
    ours_MB = round(mem["ours"] / 2^20, 1), fastglm_MB = round(mem["fastglm"] / 2^20, 1),
    budget_MB = round((2 * 8 * length(X) + 100 * nrow(X) + 2^20) / 2^20, 1),
    max_diff = signif(err, 2))
}
res <- do.call(rbind, rows)
printTable(res)

# small studies through the formula
small <- list()
for (cs in list(logistic(50, 3), logistic(200, 5))) {
  d <- cs$data
  m <- roundsMark(
    ours = glm(y ~ ., binomial, d, method = "biasReducedFit"),
    logistf = logistf(y ~ ., data = d, pl = FALSE), iterations = 50)
  t <- setNames(as.numeric(m$median), c("ours", "logistf"))
  small[[cs$name]] <- data.frame(shape = cs$name, ours_ms = signif(t["ours"], 3),
                                 logistf_vs_ours = round(t["logistf"] / t["ours"], 2))
}
print(do.call(rbind, small), row.names = FALSE)
