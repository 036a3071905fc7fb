"""A fit on a Dask cluster: each pass one task per partition, the sums merged by the client."""
import dask.dataframe as dd
import numpy as np
import pandas as pd
from distributed import Client, LocalCluster

import vorsk

if __name__ == "__main__":
    rng = np.random.default_rng(5)
    n = 40_000
    frame = pd.DataFrame({"age": rng.uniform(20, 80, n), "hour": rng.uniform(0, 24, n),
                          "region": rng.choice(["north", "south", "east", "west"], n)})
    eta = np.sin(frame["age"] / 10) + 0.4 * np.cos(2 * np.pi * frame["hour"] / 24) + 0.3 * (frame["region"] == "east")
    frame["claims"] = rng.poisson(np.exp(eta))
    formula = "claims ~ s(age) + cc(hour, period=24, start=0) + region"

    # Two worker processes on this machine; Client(address) joins a cluster elsewhere.
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster, Client(cluster):
        claims = dd.from_pandas(frame, npartitions=8)  # or dd.read_parquet("s3://bucket/claims/")
        model = vorsk.gam(formula, claims, family="poisson", method="fast")
        print(model.summary())

        # Predictions stay lazy: one task per partition, computed when asked for.
        predicted = model.predict(claims)
        print(predicted.head())

        # The same rows in memory give the same fit, up to the order of the sums.
        in_memory = vorsk.gam(formula, frame, family="poisson", method="fast")
        assert np.allclose(model.coefficients, in_memory.coefficients, rtol=1e-6, atol=1e-8)
        assert np.allclose(predicted.compute().to_numpy(), model.predict(frame))
