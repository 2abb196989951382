import json

def func1(group_name, topic, description, time_stamp, datas):
    # datas: (caption, description, json key, value, etc) per item
    values = {key: value for (_caption, _desc, key, value, _etc) in datas}
    return json.dumps({"group": group_name, "time": time_stamp, "values": values})
